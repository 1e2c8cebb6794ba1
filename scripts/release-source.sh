# Sourced by build.sh: which commit the release is built from, for the zip's README.txt and
# its entries' date. A clone asks git; a tree made by `git archive` (a release tarball) carries
# the commit in Build/release/source-commit, which git fills in as it writes the archive
# (export-subst in .gitattributes); anything else is a tree of no known commit.

# pb_release_source: sets pb_source_commit (empty when it cannot be told) and pb_source_changed
# (1 when the checkout's tracked files differ from that commit), and exports SOURCE_DATE_EPOCH
# as the commit's time unless the caller set it (the reproducible-builds convention).
pb_release_source() {
    pb_source_commit= pb_source_changed=0
    local time=
    # The clone's own git folder, not one of a folder the tree lies in.
    if command -v git >/dev/null 2>&1 &&
        [ "$(pb_git "$pb_root" rev-parse --show-toplevel 2>/dev/null)" = "$(cd "$pb_root" && pwd -P)" ]; then
        read -r pb_source_commit time < <(pb_git "$pb_root" log -1 --format='%H %ct' HEAD) || true
        # Read-only: a status run as root in another user's clone writes no index of root's.
        if [ -n "$(pb_git "$pb_root" --no-optional-locks status --porcelain --untracked-files=no)" ]; then
            pb_source_changed=1
        fi
    else
        local recorded
        recorded=$(cat "$pb_root/Build/release/source-commit" 2>/dev/null || true)
        if [[ $recorded =~ ^([0-9a-f]{40,64})\ ([0-9]+)$ ]]; then
            pb_source_commit=${BASH_REMATCH[1]} time=${BASH_REMATCH[2]}
        fi
    fi
    if [ -z "${SOURCE_DATE_EPOCH:-}" ] && [ -n "$time" ]; then
        export SOURCE_DATE_EPOCH=$time
    fi
}

# pb_release_readme TEMPLATE OUT: the readme with its @SOURCE@ line replaced by what
# pb_release_source found.
pb_release_readme() {
    local source
    if [ -z "$pb_source_commit" ]; then
        source="Built from a tree whose commit could not be told (a git clone, when git is
installed, and a tree written by git archive tell it), so this zip names no source."
    elif [ "$pb_source_changed" = 1 ]; then
        source="Built from commit $pb_source_commit
with changes not committed: this zip's source is that commit's tree and those changes,
which are not published, so no one can rebuild it to check it."
    else
        source="Built from commit $pb_source_commit
of PhaseBlanker's git repository: the tree of that commit is the source this zip is built
from, whole. The build is reproducible: ./build.sh run in that tree on Debian 12 gives the same
modules and this zip byte for byte (two builds of one commit, from two folders, give the same
bytes; a later version of Debian's compilers could change them), so you can check that this
zip is built from that source and nothing else."
    fi
    local template
    template=$(<"$1")
    printf '%s\n' "${template/@SOURCE@/$source}" >"$2"
}
