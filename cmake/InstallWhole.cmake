# Run by the install rules (install(CODE)), at install time: each file goes in whole. Its new
# bytes are copied beside the old file, under a name of their own, and renamed over it once
# complete (install-file.py), so an install cut short (a full disk, a file size limit, Ctrl-C)
# leaves the old file or the new one, never none or part of one, and removes its copy; only a
# SIGKILL of the install between the copy and the rename can leave it,
# ".NAME.installing-XXXXXXXX".
#
# Root installs only into folders root owns (the prefix check in CMakeLists.txt refuses
# another user's: ./build.sh --install writes there with that user's rights). A file replaced
# keeps its mode, less the set-user-ID and set-group-ID bits, and, as root, its owner; a folder
# or a file made gets its folder's owner.

set(_pb_install_file ${CMAKE_CURRENT_LIST_DIR}/install-file.py)

# Whether the install runs as root, where owners are ours to give.
function(_pb_install_as_root out)
    set(root OFF)
    if(CMAKE_HOST_UNIX)
        execute_process(COMMAND id -u OUTPUT_VARIABLE uid OUTPUT_STRIP_TRAILING_WHITESPACE)
        if(uid STREQUAL "0")
            set(root ON)
        endif()
    endif()
    set(${out} ${root} PARENT_SCOPE)
endfunction()

# Gives `path` the owner of `reference` (as root only).
function(_pb_install_owner path reference)
    _pb_install_as_root(root)
    if(root)
        execute_process(COMMAND chown -h --reference=${reference} -- ${path} RESULT_VARIABLE failed)
        if(failed)
            message(FATAL_ERROR "cannot give ${path} the owner of ${reference}")
        endif()
    endif()
endfunction()

# Makes `folder` and the folders above it that are missing, each with its parent's owner.
function(_pb_install_folders folder)
    set(missing)
    set(at "${folder}")
    while(NOT IS_DIRECTORY "${at}")
        list(PREPEND missing "${at}")
        get_filename_component(at "${at}" DIRECTORY)
    endwhile()
    foreach(made IN LISTS missing)
        file(MAKE_DIRECTORY "${made}")
        get_filename_component(parent "${made}" DIRECTORY)
        _pb_install_owner("${made}" "${parent}")
    endforeach()
endfunction()

# pb_install_whole(<file> <folder> [MODE <octal>] [KEEP]): installs <file> into <folder> (made
# when missing), whole; MODE for a new file (755 by default); KEEP leaves anything of that name
# there, a symlink even to nothing, as it is (the user's settings file).
function(pb_install_whole source folder)
    cmake_parse_arguments(W "KEEP" "MODE" "" ${ARGN})
    if(NOT W_MODE)
        set(W_MODE 755)
    endif()
    string(REGEX REPLACE "(/+\\.?)+$" "" folder "${folder}")
    get_filename_component(name "${source}" NAME)
    set(target "${folder}/${name}")
    if(W_KEEP AND (EXISTS "${target}" OR IS_SYMLINK "${target}"))
        message(STATUS "Kept the existing settings file: ${target}")
        return()
    endif()
    message(STATUS "Installing: ${target}")
    _pb_install_folders("${folder}")
    if(CMAKE_HOST_UNIX)
        # Copied, given its owner and mode and renamed into place through descriptors
        # (install-file.py), never by a name someone could swap meanwhile. In a process of its
        # own: a file size limit's signal ends the copy, not the install.
        find_program(_pb_python NAMES python3 REQUIRED)
        execute_process(COMMAND ${_pb_python} ${_pb_install_file} ${source} ${folder} ${name}
                                ${W_MODE}
                        RESULT_VARIABLE failed ERROR_VARIABLE why)
    else()
        string(RANDOM LENGTH 8 tag)
        set(copy "${folder}/.${name}.installing-${tag}")
        execute_process(COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
                        RESULT_VARIABLE failed ERROR_VARIABLE why)
        if(NOT failed)
            file(RENAME "${copy}" "${target}" RESULT failed)
        endif()
        if(failed)
            file(REMOVE "${copy}")
        endif()
    endif()
    if(failed)
        string(STRIP "${why}" why)
        if(why STREQUAL "")
            set(why "${failed}") # the copy's ending: its status, or the signal that ended it
        endif()
        message(FATAL_ERROR "cannot install ${target}: ${why}; what was there is as it was")
    endif()
    set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${target}" PARENT_SCOPE)
endfunction()
