# Sourced by the scripts whose installer runs attach disk images: the stand-in hdiutil mounts them
# through FUSE with squashfuse (scripts/packages.sh installs it with squashfs-tools and fuse3).

# Stops the script, with one sentence, unless a squashfs image mounts here and can be read.
require_fuse_mount() {
    local dir works=0
    dir=$(mktemp -d "${TMPDIR:-/tmp}/fuse-check.XXXXXX")
    mkdir "$dir/content" "$dir/mount"
    echo mounted > "$dir/content/probe"
    if mksquashfs "$dir/content" "$dir/probe.img" -quiet -no-progress >/dev/null 2>&1 &&
        squashfuse -o ro "$dir/probe.img" "$dir/mount" >/dev/null 2>&1; then
        [ "$(cat "$dir/mount/probe" 2>/dev/null)" = mounted ] && works=1
        fusermount3 -u "$dir/mount" 2>/dev/null || fusermount3 -u -z "$dir/mount" 2>/dev/null || true
    fi
    rm -rf "$dir"
    if [ $works = 0 ]; then
        echo "FUSE mounts do not work here for user $(id -un), so no disk image can be attached" \
            "(squashfuse could not mount a test image: check /dev/fuse and the fuse kernel module)." >&2
        exit 1
    fi
}
