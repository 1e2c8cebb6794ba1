# Run by the install rules (install(CODE)), at install time: each file goes in whole. Its new
# bytes are copied beside the old file, under a name of their own, and renamed over it once
# complete, so an install cut short (a full disk, a file size limit) leaves the old file or the
# new one, never none or part of one; a copy that fails is removed. Only a kill of the install
# itself between the copy and the rename can leave the copy, ".NAME.installing-XXXXXXXX".
#
# Run as root into a folder of another user's, what it makes stays that user's: a folder or a
# file made there gets its folder's owner, and a file replaced keeps its own, and its mode less
# the set-user-ID and set-group-ID bits.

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
    string(RANDOM LENGTH 8 tag)
    set(copy "${folder}/.${name}.installing-${tag}")
    # In a process of its own: a file size limit's signal ends the copy, not the install,
    # which then removes what it wrote.
    execute_process(COMMAND ${CMAKE_COMMAND} -E copy ${source} ${copy}
                    RESULT_VARIABLE failed ERROR_VARIABLE why)
    if(NOT failed AND CMAKE_HOST_UNIX)
        # A file replaced (not a symlink, which is replaced itself) gives its owner and mode.
        if(EXISTS "${target}" AND NOT IS_SYMLINK "${target}" AND NOT IS_DIRECTORY "${target}")
            _pb_install_owner("${copy}" "${target}")
            execute_process(COMMAND chmod --reference=${target} -- ${copy} RESULT_VARIABLE failed)
        else()
            _pb_install_owner("${copy}" "${folder}")
            execute_process(COMMAND chmod ${W_MODE} -- ${copy} RESULT_VARIABLE failed)
        endif()
        if(NOT failed)
            execute_process(COMMAND chmod u-s,g-s -- ${copy} RESULT_VARIABLE failed)
        endif()
        if(failed)
            set(why "cannot give it its owner and mode")
        endif()
    endif()
    if(NOT failed)
        file(RENAME "${copy}" "${target}" RESULT failed)
        set(why "")
    endif()
    if(failed)
        file(REMOVE "${copy}")
        string(STRIP "${why}" why)
        if(why STREQUAL "")
            set(why "${failed}") # the copy's ending: its status, or the signal that ended it
        endif()
        message(FATAL_ERROR "cannot install ${target}: ${why}; what was there is as it was")
    endif()
    set(CMAKE_INSTALL_MANIFEST_FILES ${CMAKE_INSTALL_MANIFEST_FILES} "${target}" PARENT_SCOPE)
endfunction()
