# cmake -DREADELF=<readelf> -DMODULE=<Ostrel2.so> -P CheckModuleLibraries.cmake
# Reads the module's dynamic section and fails when it needs an audio-codec library (FLAC, Ogg,
# Vorbis, Opus, MP3, libsndfile), which the plug-in never uses and a user's system may lack.

if(NOT READELF)
    find_program(READELF readelf REQUIRED)
endif()

execute_process(COMMAND ${READELF} -d ${MODULE} RESULT_VARIABLE result OUTPUT_VARIABLE dynamic ERROR_VARIABLE error)
if(NOT result EQUAL 0)
    message(FATAL_ERROR "readelf -d ${MODULE} failed: ${error}")
endif()

string(REGEX MATCHALL "\\(NEEDED\\)[^\n]*\\[[^]\n]*\\]" entries "${dynamic}")
if(NOT entries)
    message(FATAL_ERROR "no NEEDED entries in ${MODULE}: not a dynamically linked module?")
endif()

set(codecs)
foreach(entry IN LISTS entries)
    string(REGEX REPLACE ".*\\[(.*)\\]" "\\1" library "${entry}")
    message(STATUS "NEEDED ${library}")
    if(library MATCHES "^lib(FLAC|ogg|vorbis|vorbisenc|vorbisfile|opus|opusfile|mp3lame|mpg123|sndfile)[.-]")
        list(APPEND codecs ${library})
    endif()
endforeach()

if(codecs)
    message(FATAL_ERROR "${MODULE} needs audio-codec libraries: ${codecs}")
endif()
