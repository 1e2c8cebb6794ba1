# Sourced by build.sh: the simulator folder for --install, checked before anything is built,
# and the install into it. The folder is taken as a name, whatever it looks like (a leading
# dash, "-", backslashes) and wherever CDPATH points; cmake is given a link to it, so it never
# reads the name as anything but a folder.

# pb_install_folder ARG...: the arguments after --install, which must be one simulator folder
# whose plug-in folders can be written; sets pb_install_to to its absolute path, or stops with
# one line.
pb_install_folder() {
    if [ $# -ne 1 ] || [ -z "$1" ]; then
        pb_usage_error "--install takes one simulator folder"
    fi
    # A relative name gets "./" before it, so that cd reads no option ("-P") or earlier folder
    # ("-") in it.
    local folder=$1
    case $folder in /*) ;; *) folder=./$folder ;; esac
    folder=$(cd -P -- "$folder" 2>/dev/null && pwd -P) || {
        echo "build.sh: $1 is not a folder" >&2
        exit 2
    }
    # The simulator's own folder, the one holding Resources/plugins/: refused otherwise, before
    # anything is made, so a plugins folder given by mistake gets no nested copy.
    [ -d "$folder/Resources/plugins" ] || {
        echo "build.sh: $1 has no Resources/plugins/ folder; give the simulator's folder" \
            "itself (the one that holds Resources/, such as \".../X-Plane 12\")" >&2
        exit 2
    }
    # Run as root where another user owns a folder on the way, the install is that user's:
    # checked, and later made, with that user's rights (pb_as_user), so that nothing the user
    # swaps in (a symlink for the plug-in folder, say) gets root's.
    pb_install_as=
    local owned
    if [ "$(id -u)" = 0 ] && owned=$(pb_other_owner "$folder") && [ -n "$owned" ]; then
        pb_install_as=${owned%% *}
    fi
    local who="this user"
    [ -z "$pb_install_as" ] || who="user ${pb_install_as%%:*}, who owns ${owned#* },"
    local into
    for into in "$folder/Resources/plugins" "$folder/Resources/plugins/PhaseBlanker" \
        "$folder/Resources/plugins/PhaseBlanker/64"; do
        if [ -e "$into" ] || [ -L "$into" ]; then
            pb_as_user "$pb_install_as" test -d "$into" -a -w "$into" || {
                echo "build.sh: cannot install into $into: it is not a folder $who can" \
                    "write; nothing was built or installed" >&2
                exit 2
            }
        fi
    done
    # What the install puts in place must be a file there if anything is: a folder named
    # like a module would get the module copied inside it.
    local item
    for item in 64/lin.xpl 64/win.xpl 64/mac.xpl mac.xpl PhaseBlanker.ini; do
        into="$folder/Resources/plugins/PhaseBlanker/$item"
        if [ -e "$into" ] || [ -L "$into" ]; then
            # A symlink of the user's settings file is kept even when it points nowhere.
            [ -f "$into" ] || { [ "$item" = PhaseBlanker.ini ] && [ -L "$into" ] && [ ! -e "$into" ]; } || {
                echo "build.sh: cannot install into $folder: $into is in the way: it is not a" \
                    "file (a folder, a device, or a symlink to none); move it away; nothing was" \
                    "built or installed" >&2
                exit 2
            }
        fi
    done
    pb_install_to=$folder
}

# pb_other_owner FOLDER: "UID:GID PATH" of the first item another user owns on the way to the
# simulator folder FOLDER's plug-in folders (its folders from / down, then Resources/plugins/
# and the plug-in's folders that exist); nothing when root owns them all.
pb_other_owner() {
    local at=$1/Resources/plugins chain=() item owner
    while :; do
        chain=("$at" "${chain[@]}")
        [ "$at" != / ] || break
        at=$(dirname -- "$at")
    done
    chain+=("$1/Resources/plugins/PhaseBlanker" "$1/Resources/plugins/PhaseBlanker/64")
    for item in "${chain[@]}"; do
        if [ -e "$item" ] || [ -L "$item" ]; then
            owner=$(stat -c %u:%g -- "$item")
            if [ "${owner%%:*}" != 0 ]; then
                echo "$owner $item"
                return
            fi
        fi
    done
}

# pb_install_into FOLDER BUILD...: installs each build into the simulator folder, keeping a
# settings file of the user's (a symlink included), and says so; with pb_install_as's rights
# when pb_install_folder set it.
pb_install_into() {
    local folder=$1
    shift
    local ini="$folder/Resources/plugins/PhaseBlanker/PhaseBlanker.ini"
    local default="$pb_root/Src/Experimental/PhaseBlanker/PhaseBlanker.ini"
    # Kept either way; said only of settings of the user's own, not of the default installed
    # earlier.
    local kept=
    if [ -L "$ini" ] || { [ -e "$ini" ] && ! cmp -s -- "$ini" "$default"; }; then kept=1; fi
    local link="$pb_root/build/install-target-$$"
    mkdir -p "$pb_root/build"
    rm -f -- "$link"
    ln -s -- "$folder" "$link"
    local build
    for build in "$@"; do
        # cmake --install writes its list of what it installed in the build folder: that one
        # file of root's build is the installing user's to write.
        if [ -n "${pb_install_as:-}" ]; then
            : >"$build/install_manifest.txt"
            chown "$pb_install_as" "$build/install_manifest.txt"
        fi
        pb_step "install $build" pb_as_user "${pb_install_as:-}" cmake --install "$build" \
            --prefix "$link"
    done
    rm -f -- "$link"
    echo "installed into $folder/Resources/plugins/PhaseBlanker/"
    if [ -n "$kept" ]; then
        echo "kept your settings file $ini (the default is dist/PhaseBlanker/PhaseBlanker.ini)"
    fi
}
