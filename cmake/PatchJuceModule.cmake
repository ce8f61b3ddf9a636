# ostrel2_patch_juce_module_file(<target> <file> <patch>)
#
# Copies <file> (a path inside JUCE's modules folder, e.g. juce_audio_processors/format_types/x.h)
# from the installed JUCE into the build tree, applies <patch> (made with paths a/<file> and
# b/<file>) to the copy at configure time, and puts the copy's root first on <target>'s include
# path, so that <target> compiles against the patched file and the installed JUCE stays untouched.
# Configuration stops when the patch does not apply, for example to another JUCE version.

find_program(OSTREL2_PATCH_PROGRAM patch)

function(ostrel2_patch_juce_module_file target file patch)
    if(NOT OSTREL2_PATCH_PROGRAM)
        message(FATAL_ERROR "The patch program is needed to patch ${file} (Debian package patch)")
    endif()

    get_target_property(modules juce::juce_audio_processors INTERFACE_JUCE_MODULE_PATH)
    set(original "${modules}/${file}")
    set(staging "${CMAKE_BINARY_DIR}/CMakeFiles/patched-juce-modules")
    set(root "${CMAKE_BINARY_DIR}/patched-juce-modules")

    if(NOT EXISTS "${original}")
        message(FATAL_ERROR "${original} not found: cannot patch JUCE's ${file}")
    endif()

    get_filename_component(folder "${staging}/${file}" DIRECTORY)
    file(MAKE_DIRECTORY "${folder}")
    file(COPY_FILE "${original}" "${staging}/${file}")

    execute_process(
        COMMAND "${OSTREL2_PATCH_PROGRAM}" --batch --forward --quiet -p1 -d "${staging}" -i "${patch}"
        RESULT_VARIABLE result
        OUTPUT_VARIABLE output
        ERROR_VARIABLE output)

    if(NOT result EQUAL 0)
        message(FATAL_ERROR "${patch} does not apply to ${original}:\n${output}")
    endif()

    # Rewritten only when its content changes, so that a new configuration rebuilds nothing.
    configure_file("${staging}/${file}" "${root}/${file}" COPYONLY)
    set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${original}" "${patch}")
    target_include_directories(${target} BEFORE PRIVATE "${root}")
endfunction()
