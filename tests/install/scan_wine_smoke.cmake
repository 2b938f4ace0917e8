# quellaro-scan.exe under Wine with the fake ffmpeg.exe beside it: a folder
# with a measured file, a failing one, a non-Latin name and unsupported files
# gives the CSV bytes, the closing text and exit status 1; a bad option 2, and
# so does an output that is one of the inputs.
#   cmake -DSCAN=... -DFAKE=... -DEMULATOR=a|b|c -DWORK=... -P scan_wine_smoke.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/media")
file(COPY_FILE "${SCAN}" "${WORK}/quellaro-scan.exe")
file(COPY_FILE "${FAKE}" "${WORK}/ffmpeg.exe")
file(WRITE "${WORK}/media/b.wav" "")
file(WRITE "${WORK}/media/Ä é.wav" "")
file(WRITE "${WORK}/media/c.mp3" "")
file(WRITE "${WORK}/media/c.mp3.fake" "exit 1\n---\nno summary\n")
file(WRITE "${WORK}/media/notes.txt" "")

# Standard output into a file: captured in a variable, CMake would turn its
# CR LF into LF.
execute_process(COMMAND ${emulator} "${WORK}/quellaro-scan.exe" media
                WORKING_DIRECTORY "${WORK}"
                RESULT_VARIABLE status OUTPUT_FILE "${WORK}/stdout.csv" ERROR_VARIABLE err)
execute_process(COMMAND ${emulator} "${WORK}/quellaro-scan.exe" -o "${WORK}/file.csv" media
                WORKING_DIRECTORY "${WORK}"
                RESULT_VARIABLE file_status OUTPUT_QUIET ERROR_QUIET)
string(ASCII 239 187 191 bom)
set(expected "${bom}File Name,File Path,LUFS,TP,LRA,Error\r
b.wav,media\\b.wav,-23.0,-23.0,0.0,\r
c.mp3,media\\c.mp3,,,,ffmpeg error\r
Ä é.wav,media\\Ä é.wav,-23.0,-23.0,0.0,\r
")
file(WRITE "${WORK}/expected.csv" "${expected}")
file(READ "${WORK}/expected.csv" expected HEX)
if(NOT status EQUAL 1 OR NOT file_status EQUAL 1)
    message(FATAL_ERROR "exit status ${status} and ${file_status}, not 1\n${err}")
endif()
foreach(written stdout.csv file.csv)
    file(READ "${WORK}/${written}" bytes HEX)
    if(NOT bytes STREQUAL expected)
        message(FATAL_ERROR "${written} differs:\n${bytes}\nexpected:\n${expected}")
    endif()
endforeach()
string(FIND "${err}" "Completed: 3 files (skipped 2 unsupported), 1 failed" at)
if(at LESS 0)
    message(FATAL_ERROR "no closing text:\n${err}")
endif()

# A non-Latin name on the command line arrives whole (the UTF-16 command
# line, not the ANSI code page).
execute_process(COMMAND ${emulator} "${WORK}/quellaro-scan.exe" "media/Ä é.wav"
                WORKING_DIRECTORY "${WORK}"
                RESULT_VARIABLE status OUTPUT_FILE "${WORK}/one.csv" ERROR_VARIABLE err)
file(WRITE "${WORK}/expected.csv" "${bom}File Name,File Path,LUFS,TP,LRA,Error\r
Ä é.wav,media/Ä é.wav,-23.0,-23.0,0.0,\r
")
file(READ "${WORK}/expected.csv" expected HEX)
file(READ "${WORK}/one.csv" bytes HEX)
if(NOT status EQUAL 0 OR NOT bytes STREQUAL expected)
    message(FATAL_ERROR "non-Latin argument: status ${status}\n${bytes}\n${expected}\n${err}")
endif()

# The CSV is never written over an input, whatever the spelling: the same
# file by volume and file index. -j2 takes its value attached.
file(MAKE_DIRECTORY "${WORK}/own")
file(WRITE "${WORK}/own/x.wav" "someone's recording")
file(CREATE_LINK "${WORK}/own/x.wav" "${WORK}/x linked.csv")
foreach(output "own/./x.wav" "own\\x.wav" "x linked.csv")
    execute_process(COMMAND ${emulator} "${WORK}/quellaro-scan.exe" -j2 -o "${output}" own
                    WORKING_DIRECTORY "${WORK}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    file(READ "${WORK}/own/x.wav" kept)
    string(FIND "${err}" "the CSV would overwrite an input file: own" at)
    if(NOT status EQUAL 2 OR at LESS 0 OR NOT kept STREQUAL "someone's recording")
        message(FATAL_ERROR "-o ${output}: status ${status}, file now '${kept}'\n${err}")
    endif()
endforeach()

execute_process(COMMAND ${emulator} "${WORK}/quellaro-scan.exe" --bogus media
                WORKING_DIRECTORY "${WORK}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
string(FIND "${err}" "unknown option '--bogus'" at)
if(NOT status EQUAL 2 OR at LESS 0 OR NOT out STREQUAL "")
    message(FATAL_ERROR "usage error: status ${status}\n${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
