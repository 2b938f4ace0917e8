# quellaro-scan.exe's results database under Wine, with the fake ffmpeg.exe
# beside it counting its starts: a second run over the same folder measures
# nothing and writes the same CSV bytes; a changed file alone is measured
# again; the database is SQLite's own file format, under a non-Latin name in a
# folder with a blank; merge turns it back into the same CSV.
#   cmake -DSCAN=... -DFAKE=... -DEMULATOR=a|b|c -DWORK=... -P scan_db_wine.cmake
string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE "${WORK}")
file(MAKE_DIRECTORY "${WORK}/media" "${WORK}/Ergebnisse ü")
file(COPY_FILE "${SCAN}" "${WORK}/quellaro-scan.exe")
file(COPY_FILE "${FAKE}" "${WORK}/ffmpeg.exe")
file(WRITE "${WORK}/media/b.wav" "")
file(WRITE "${WORK}/media/Ä é.wav" "")
file(WRITE "${WORK}/media/c.flac" "")
set(db "Ergebnisse ü/résultats.db")

# scan(NAME CSV): one run with --db over the folder; its exit status must be
# 0. Leaves in `${NAME}_starts` how many times it started ffmpeg.exe and in
# `${NAME}_inputs` the inputs it gave it.
function(scan name csv)
    set(log "${WORK}/${name}.argv")
    file(REMOVE "${log}")
    set(ENV{QUELLARO_FAKE_ARGV_LOG} "${log}")
    execute_process(COMMAND ${emulator} "${WORK}/quellaro-scan.exe" --db "${db}" -o "${csv}" media
                    WORKING_DIRECTORY "${WORK}"
                    RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
    unset(ENV{QUELLARO_FAKE_ARGV_LOG})
    if(NOT status EQUAL 0)
        message(FATAL_ERROR "${name}: exit status ${status}\n${out}\n${err}")
    endif()
    set(starts 0)
    set(inputs "")
    if(EXISTS "${log}")
        # One run: "<argc>", then "<length>:<bytes>" per argument; the input
        # follows "-i".
        file(STRINGS "${log}" lines ENCODING UTF-8)
        set(after_i FALSE)
        foreach(line IN LISTS lines)
            if(after_i)
                string(REGEX REPLACE "^[0-9]+:" "" input "${line}")
                string(REPLACE "\\" "/" input "${input}")
                get_filename_component(input "${input}" NAME)
                list(APPEND inputs "${input}")
                set(after_i FALSE)
            elseif(line STREQUAL "2:-i")
                math(EXPR starts "${starts} + 1")
                set(after_i TRUE)
            endif()
        endforeach()
    endif()
    set(${name}_starts ${starts} PARENT_SCOPE)
    set(${name}_inputs "${inputs}" PARENT_SCOPE)
    set(${name}_err "${err}" PARENT_SCOPE)
endfunction()

scan(first first.csv)
if(NOT first_starts EQUAL 3)
    message(FATAL_ERROR "the first run started ffmpeg.exe ${first_starts} times, not 3\n"
                        "${first_err}")
endif()
file(READ "${WORK}/${db}" header LIMIT 16 HEX)
# "SQLite format 3" and its NUL.
if(NOT header STREQUAL "53514c69746520666f726d6174203300")
    message(FATAL_ERROR "'${db}' is no SQLite database: ${header}")
endif()

scan(second second.csv)
file(READ "${WORK}/first.csv" first HEX)
file(READ "${WORK}/second.csv" second HEX)
if(NOT second_starts EQUAL 0 OR NOT second STREQUAL first)
    message(FATAL_ERROR "the second run started ffmpeg.exe ${second_starts} times (not 0) "
                        "or wrote other bytes:\n${second}\nnot\n${first}\n${second_err}")
endif()

# A file that changed (its size) is measured again, and it alone.
file(WRITE "${WORK}/media/c.flac" "now with something in it")
scan(third third.csv)
if(NOT third_starts EQUAL 1 OR NOT third_inputs STREQUAL "c.flac")
    message(FATAL_ERROR "after c.flac changed, ffmpeg.exe started ${third_starts} times for "
                        "'${third_inputs}', not once for c.flac\n${third_err}")
endif()
file(READ "${WORK}/third.csv" third HEX)
if(NOT third STREQUAL first)
    message(FATAL_ERROR "the third run wrote other bytes:\n${third}\nnot\n${first}")
endif()

execute_process(COMMAND ${emulator} "${WORK}/quellaro-scan.exe" merge -o merged.csv "${db}"
                WORKING_DIRECTORY "${WORK}"
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
file(READ "${WORK}/merged.csv" merged HEX)
if(NOT status EQUAL 0 OR NOT merged STREQUAL first)
    message(FATAL_ERROR "merge of the database: status ${status}\n${merged}\nnot\n${first}\n${err}")
endif()
file(REMOVE_RECURSE "${WORK}")
