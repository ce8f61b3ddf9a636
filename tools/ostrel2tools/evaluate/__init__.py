"""The evaluation on measured rooms and its report, docs/quality.md."""
