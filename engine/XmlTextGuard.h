#pragma once

/** Screens text before JUCE's XML parser sees it. JUCE 7.0.5's parser reads past the end of its
    string on text that is not UTF-8 and on incomplete character or entity references (directly, or
    after re-parsing an entity's name or a declared entity as markup), and loops forever on a
    processing instruction inside an element; non-canonical UTF-8 makes restores depend on history.
    Saved states and settings files holding any of these (or a document type declaration) are
    refused; nothing JUCE writes contains them. Message thread (state restore, settings); not
    real-time. */

/** True when the parser may be given these bytes (the parser stops at the first zero byte). */
bool isSafeXmlText (const char* text, int numBytes) noexcept;

/** True unless the blob is one that AudioProcessor::getXmlFromBinary would hand the parser (magic
    "VC2!", a positive length) with text that isSafeXmlText refuses. */
bool isSafeStateBlob (const void* data, int sizeInBytes) noexcept;
