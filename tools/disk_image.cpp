/*
 * Packs a folder tree into one file and unpacks it again. Writer sends the entries to the file and
 * to a running SHA-256 alike, so entries go in order and finish comes last. Attaching reads the
 * image twice, each time through a Reader of its own: once to compare the digest, then to create
 * the entries one by one. The attached marker ties the two ends together: unpack writes it after
 * the last entry, and detach refuses a folder without it.
 */
#include "tools/disk_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

namespace tools::image {
namespace {

constexpr std::size_t digestLength = 32;
constexpr std::size_t chunkLength = 1 << 16;
constexpr std::uint32_t permissionBits = 0777;
// Masks the write bits out of a stored mode: 0755 becomes 0555 and 0644 becomes 0444.
constexpr std::uint32_t readAndExecuteBits = 0555;

// Lowest byte first: 4096 (0x1000) in 4 bytes gives 00 10 00 00.
std::string littleEndian(std::uint64_t value, std::size_t length) {
    std::string bytes(length, '\0');
    for (std::size_t i = 0; i < length; ++i) bytes[i] = static_cast<char>((value >> (8 * i)) & 0xffu);
    return bytes;
}

// Reads errno, so call it directly after the call that failed.
[[noreturn]] void systemFailure(const std::string& what, const fs::path& path) {
    throw Failure(what + " " + path.string() + ": " + std::strerror(errno));
}

// Reads the entries part of an image, everything before the digest, and never past it.
class Reader {
public:
    explicit Reader(const fs::path& image) : path_(image), in_(::open(image.c_str(), O_RDONLY | O_CLOEXEC)) {
        if (!in_.valid()) systemFailure("cannot open", image);
        struct stat status {};
        if (::fstat(in_.get(), &status) != 0) systemFailure("cannot read", image);
        if (!S_ISREG(status.st_mode)) throw Failure(image.string() + " is not a file");
        const auto size = static_cast<std::uint64_t>(status.st_size);
        // The smallest image is 8 + 1 + 32 = 41 bytes: magic, end byte and digest. This also keeps
        // the subtraction below from wrapping around.
        if (size < magic.size() + 1 + digestLength) throw Failure(image.string() + " is not a disk image");
        body_ = size - digestLength;
    }

    // Cannot wrap: bytes and stream compare their length with it before they move offset_, so
    // offset_ never passes body_.
    std::uint64_t remaining() const { return body_ - offset_; }

    std::string bytes(std::uint64_t length) {
        // Checked before the allocation, so a length field cannot ask for more memory than the
        // image has bytes left.
        if (length > remaining()) throw Failure(path_.string() + " is truncated");
        std::string data(static_cast<std::size_t>(length), '\0');
        readInto(data.data(), data.size());
        return data;
    }

    std::uint64_t number(std::size_t length) {
        const std::string data = bytes(length);
        std::uint64_t value = 0;
        // Goes from the last byte, the most significant, to the first: 00 10 00 00 gives 0x1000,
        // which is 4096.
        for (std::size_t i = length; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(data[i]);
        return value;
    }

    // Passes length bytes to sink in chunks.
    template <typename Sink>
    void stream(std::uint64_t length, Sink&& sink) {
        if (length > remaining()) throw Failure(path_.string() + " is truncated");
        std::vector<char> buffer(chunkLength);
        while (length > 0) {
            // 70000 bytes arrive as one piece of 65536 and one of 4464.
            const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
            readInto(buffer.data(), piece);
            sink(std::string_view(buffer.data(), piece));
            length -= piece;
        }
    }

    std::string digest() {
        std::string stored(digestLength, '\0');
        // Reads at a fixed position and leaves offset_ alone, so the digest can be fetched at any
        // time.
        readFully(stored.data(), digestLength, body_);
        return stored;
    }

private:
    void readInto(char* into, std::size_t length) {
        readFully(into, length, offset_);
        offset_ += length;
    }

    void readFully(char* into, std::size_t length, std::uint64_t at) {
        while (length > 0) {
            // pread may return less than asked, so the loop moves on by what it got. Reaching the
            // end of the file here means it became shorter after the constructor took its size.
            const ssize_t got = ::pread(in_.get(), into, length, static_cast<off_t>(at));
            if (got < 0 && errno == EINTR) continue;
            if (got < 0) systemFailure("cannot read", path_);
            if (got == 0) throw Failure(path_.string() + " is truncated");
            into += got;
            length -= static_cast<std::size_t>(got);
            at += static_cast<std::uint64_t>(got);
        }
    }

    fs::path path_;
    FileDescriptor in_;
    std::uint64_t body_ = 0;
    std::uint64_t offset_ = 0;
};

// Checks an entry's path; returns its parent ("" at the top).
std::string checkedParent(const std::string& path) {
    // System calls stop at a NUL, so the name created would differ from the one checked here.
    if (path.find('\0') != std::string::npos) throw Failure("entry path holds a NUL byte");
    // front needs a path that is not empty; unpack has already refused length 0.
    if (path.front() == '/') throw Failure("entry path is absolute: " + path);
    std::size_t start = 0;
    for (;;) {
        // The last component has no slash after it, so min turns npos into the end of the path.
        // "a/b" yields "a" and "b", and the parent returned is "a"; "a/" yields an empty second
        // component and is refused.
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view component(path.data() + start, end - start);
        if (component.empty() || component == "." || component == "..")
            throw Failure("entry path leaves its folder: " + path);
        if (end == path.size()) break;
        start = end + 1;
    }
    const std::size_t slash = path.rfind('/');
    // Reserved at the top level only; the same name inside a folder is accepted.
    if (slash == std::string::npos && path == attachedMarker) throw Failure("entry uses a reserved name: " + path);
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

// Gives the owner full access to path and, for a folder, to everything in it, so it can be removed.
void makeRemovable(const fs::path& path) {
    // Looks at the item itself, so a link to a folder is not entered and its target keeps its
    // mode.
    const auto status = fs::symlink_status(path);
    if (!fs::is_directory(status)) return;
    // Must come before the listing: a folder without read permission cannot be listed, nor its
    // items removed without write permission.
    fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
    for (const auto& entry : fs::directory_iterator(path)) makeRemovable(entry.path());
}

// Removes everything in folder except the item named keep.
void empty(const fs::path& folder, std::string_view keep) {
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add);
    // Collected first, so that the folder is not changed while it is being iterated.
    std::vector<fs::path> children;
    for (const auto& entry : fs::directory_iterator(folder))
        if (entry.path().filename() != keep) children.push_back(entry.path());
    for (const auto& child : children) {
        makeRemovable(child);
        fs::remove_all(child);
    }
}

// Creates the entries as they are read, with owner-only modes at first. Folders get their final
// modes at the end, because a folder without write permission could not take its contents.
void unpack(const fs::path& image, const fs::path& mountPoint) {
    Reader reader(image);
    if (reader.bytes(magic.size()) != magic) throw Failure(image.string() + " is not a disk image");

    // Holds the paths of folder entries only. A parent must be in it, so an entry "a/b" after a
    // link "a" is refused and nothing is written through a link of the image.
    std::set<std::string> folders;
    std::set<std::string> seen;
    std::vector<std::pair<fs::path, std::uint32_t>> folderModes;
    for (;;) {
        const auto type = static_cast<char>(reader.number(1));
        if (type == 'E') {
            // remaining leaves out the digest, so it must be exactly 0 after the end byte.
            if (reader.remaining() != 0) throw Failure("data follows the last entry");
            break;
        }
        if (type != 'D' && type != 'F' && type != 'L') throw Failure("unknown entry type");
        const auto mode = static_cast<std::uint32_t>(reader.number(4));
        if (mode & ~permissionBits) throw Failure("entry mode carries more than permission bits");
        const auto pathLength = reader.number(4);
        if (pathLength == 0 || pathLength > maxPathLength) throw Failure("entry path length out of range");
        const std::string path = reader.bytes(pathLength);
        const std::string parent = checkedParent(path);
        if (!parent.empty() && !folders.count(parent))
            throw Failure("entry does not lie in a folder of the image: " + path);
        if (!seen.insert(path).second) throw Failure("entry appears twice: " + path);
        const std::uint64_t size = reader.number(8);
        const fs::path target = mountPoint / path;

        if (type == 'D') {
            if (size != 0) throw Failure("folder entry with data: " + path);
            if (::mkdir(target.c_str(), 0700) != 0) systemFailure("cannot create", target);
            folders.insert(path);
            folderModes.emplace_back(target, mode);
        } else if (type == 'L') {
            if (mode != 0) throw Failure("link entry with a mode: " + path);
            if (size == 0 || size > maxPathLength) throw Failure("link target length out of range: " + path);
            const std::string linkTarget = reader.bytes(size);
            if (linkTarget.find('\0') != std::string::npos) throw Failure("link target holds a NUL byte: " + path);
            if (::symlink(linkTarget.c_str(), target.c_str()) != 0) systemFailure("cannot create", target);
        } else {
            // O_EXCL makes this fail when anything, even a dangling link, already has the name.
            FileDescriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
            if (!out.valid()) systemFailure("cannot create", target);
            reader.stream(size, [&](std::string_view piece) { writeAll(out.get(), piece, target); });
            // The mode is set through the open descriptor once the data is written. The result of
            // close counts too, as a write error may show up only there.
            if (::fchmod(out.get(), mode & readAndExecuteBits) != 0 || !out.close())
                systemFailure("cannot finish", target);
        }
    }

    // Has to be written while mountPoint is still writable, so before its write bits go.
    createFile(mountPoint / attachedMarker, fs::absolute(image).string() + "\n", fs::perms::owner_read);
    // Parents were recorded before their children, so the reversed list handles children first. A
    // parent with mode 0444 would otherwise bar the way to the folders inside it.
    std::reverse(folderModes.begin(), folderModes.end());
    for (const auto& [folder, mode] : folderModes)
        if (::chmod(folder.c_str(), mode & readAndExecuteBits) != 0) systemFailure("cannot protect", folder);
    fs::permissions(mountPoint, fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
}

}  // namespace

// If the file already exists, open fails and the constructor throws. No destructor runs then, so
// the existing file is not removed.
Writer::Writer(const fs::path& image)
    : path_(image), out_(::open(image.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)) {
    if (!out_.valid()) systemFailure("cannot create", image);
    put(magic);
}

Writer::~Writer() {
    if (finished_) return;
    out_.close();
    // Taking an error code keeps a failed removal from throwing out of the destructor.
    std::error_code ignored;
    fs::remove(path_, ignored);
}

// Everything but the digest itself goes through here, which keeps digest_ in step with the file.
void Writer::put(std::string_view bytes) {
    writeAll(out_.get(), bytes, path_);
    digest_.update(bytes.data(), bytes.size());
}

// A head takes 17 bytes plus the path, so 20 for a folder named "App". The caller must follow it
// with exactly size bytes of data.
void Writer::head(char type, std::string_view path, std::uint32_t mode, std::uint64_t size) {
    put(std::string_view(&type, 1));
    put(littleEndian(mode, 4));
    put(littleEndian(path.size(), 4));
    put(path);
    put(littleEndian(size, 8));
}

void Writer::folder(std::string_view path, std::uint32_t mode) {
    head('D', path, mode, 0);
}

void Writer::file(std::string_view path, std::uint32_t mode, std::string_view bytes) {
    head('F', path, mode, bytes.size());
    put(bytes);
}

void Writer::fileFrom(std::string_view path, std::uint32_t mode, const fs::path& source) {
    const FileDescriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!in.valid()) systemFailure("cannot open", source);
    struct stat status {};
    if (::fstat(in.get(), &status) != 0) systemFailure("cannot read", source);
    // The size goes into the head before the data, so exactly this many bytes must follow. A file
    // that grows meanwhile is cut at this size; one that shrinks is an error.
    auto left = static_cast<std::uint64_t>(status.st_size);
    head('F', path, mode, left);
    std::vector<char> buffer(chunkLength);
    while (left > 0) {
        const ssize_t got = ::read(in.get(), buffer.data(), std::min<std::uint64_t>(left, buffer.size()));
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) systemFailure("cannot read", source);
        if (got == 0) throw Failure(source.string() + " shrank while it was being read");
        put(std::string_view(buffer.data(), static_cast<std::size_t>(got)));
        left -= static_cast<std::uint64_t>(got);
    }
}

void Writer::link(std::string_view path, std::string_view target) {
    head('L', path, 0, target.size());
    put(target);
}

void Writer::finish() {
    put("E");
    // Bypasses put, because the digest covers the end byte but not itself.
    writeAll(out_.get(), digest_.finish(), path_);
    if (!out_.close()) systemFailure("cannot finish", path_);
    // Set only after close succeeded; after any earlier failure the destructor removes the file.
    finished_ = true;
}

void packTree(Writer& writer, const fs::path& root, const std::string& topName) {
    const auto status = fs::symlink_status(root);
    if (!fs::is_directory(status)) throw Failure(root.string() + " is not a folder");
    const auto special = fs::perms::set_uid | fs::perms::set_gid | fs::perms::sticky_bit;
    if ((status.permissions() & special) != fs::perms::none)
        throw Failure(root.string() + " has set-user-ID, set-group-ID or sticky bits, which an image does not carry");
    // Written before the children, since unpack accepts an entry only after its parent folder.
    writer.folder(topName, static_cast<std::uint32_t>(status.permissions()) & permissionBits);

    std::vector<fs::path> children;
    for (const auto& entry : fs::directory_iterator(root)) children.push_back(entry.path());
    // Directory order is unspecified; sorting makes the entry order depend on the names alone.
    std::sort(children.begin(), children.end());
    for (const auto& child : children) {
        const std::string name = topName + "/" + child.filename().string();
        const auto childStatus = fs::symlink_status(child);
        // A link is exempt because its entry stores mode 0, whatever its own bits are.
        if ((childStatus.permissions() & special) != fs::perms::none && !fs::is_symlink(childStatus))
            throw Failure(child.string() +
                          " has set-user-ID, set-group-ID or sticky bits, which an image does not carry");
        const auto mode = static_cast<std::uint32_t>(childStatus.permissions()) & permissionBits;
        if (fs::is_directory(childStatus))
            packTree(writer, child, name);
        else if (fs::is_regular_file(childStatus))
            writer.fileFrom(name, mode, child);
        else if (fs::is_symlink(childStatus))
            writer.link(name, fs::read_symlink(child).string());
        else
            throw Failure(child.string() + " is not a folder, file or link");
    }
}

void checkIntegrity(const fs::path& image) {
    Reader reader(image);
    Sha256 digest;
    bool first = true;
    bool foreign = false;
    reader.stream(reader.remaining(), [&](std::string_view piece) {
        // The body has at least 9 bytes, so the first piece holds the whole magic.
        if (first) foreign = piece.substr(0, magic.size()) != magic;
        first = false;
        digest.update(piece.data(), piece.size());
    });
    // Tested before the digest, so a file of another kind is not reported as a damaged image.
    if (foreign) throw Failure(image.string() + " is not a disk image");
    if (digest.finish() != reader.digest()) throw Failure(image.string() + " is damaged: its digest does not match");
}

void attach(const fs::path& image, const fs::path& mountPoint) {
    if (!fs::is_directory(fs::symlink_status(mountPoint)))
        throw Failure("mount point " + mountPoint.string() + " is not a folder");
    // The clean-up below deletes whatever the folder holds, so it must start out empty.
    if (!fs::is_empty(mountPoint)) throw Failure("mount point " + mountPoint.string() + " is not empty");
    // Outside the try block, as nothing has been created yet that would need removing.
    checkIntegrity(image);
    try {
        unpack(image, mountPoint);
    } catch (...) {
        // The first failure is the one to report; a failing clean-up must not replace it.
        try {
            empty(mountPoint, "");
        } catch (const std::exception&) {
        }
        throw;
    }
}

void detach(const fs::path& mountPoint) {
    if (!fs::is_directory(fs::symlink_status(mountPoint)) ||
        !fs::is_regular_file(fs::symlink_status(mountPoint / attachedMarker)))
        throw Failure("no image is attached at " + mountPoint.string());
    // The marker goes last: if a removal fails midway, it is still there and detach can be called
    // again.
    empty(mountPoint, attachedMarker);
    fs::remove(mountPoint / attachedMarker);
}

}  // namespace tools::image
