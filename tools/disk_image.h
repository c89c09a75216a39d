#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "tools/tool_support.h"

// The disk image of the stand-in tools: one file that holds a folder tree.
//
//   "TVIMAGE1"                                   magic, 8 bytes
//   entry*                                       in order, a folder before anything inside it
//     type    1 byte   'D' folder, 'F' file, 'L' symbolic link
//     mode    4 bytes  little-endian permission bits (0 to 0777; 0 for a link)
//     length  4 bytes  little-endian length of the path, 1 to 4096
//     path             relative, components joined by "/", none empty, "." or ".."
//     size    8 bytes  little-endian: the file's length, the link's target length, 0 for a folder
//     data             the file's bytes or the link's target
//   'E'                                          end of the entries
//   digest  32 bytes  SHA-256 of every byte before it
//
// Set-user-ID, set-group-ID and sticky bits are never carried, and a link is stored as its target
// text, never followed.
namespace tools::image {

inline constexpr std::string_view magic = "TVIMAGE1";
inline constexpr std::size_t maxPathLength = 4096;
// The top-level name that attach keeps for itself in a mount point; no image may hold it.
inline constexpr std::string_view attachedMarker = ".attached-image";

// Writes an image entry by entry. It writes exactly what it is given, so tests can make images
// that attach must refuse; packTree is the checked way to fill one.
class Writer {
public:
    // Creates the image file, which must not exist.
    explicit Writer(const fs::path& image);
    // Removes the image file when finish was not reached.
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    void folder(std::string_view path, std::uint32_t mode);
    void file(std::string_view path, std::uint32_t mode, std::string_view bytes);
    void fileFrom(std::string_view path, std::uint32_t mode, const fs::path& source);
    void link(std::string_view path, std::string_view target);
    // Writes the end and the digest and closes the file; an unfinished image has no digest.
    void finish();

private:
    void put(std::string_view bytes);
    void head(char type, std::string_view path, std::uint32_t mode, std::uint64_t size);

    fs::path path_;
    FileDescriptor out_;
    Sha256 digest_;
    bool finished_ = false;
};

// Adds the tree at root (a folder) under the top-level name topName: root itself, then everything
// in it, names sorted. Throws Failure for an item an image cannot hold (not a folder, file or link;
// set-user-ID, set-group-ID or sticky bits).
void packTree(Writer& writer, const fs::path& root, const std::string& topName);

// Checks the magic and the digest of the whole file. Throws Failure saying what is wrong.
void checkIntegrity(const fs::path& image);

// Checks the image (integrity, then every entry) and unpacks it into mountPoint, an existing empty
// folder, without write bits on anything it made and on mountPoint itself, and with the attached
// marker at the top. On failure it leaves mountPoint empty and writable and throws Failure.
void attach(const fs::path& image, const fs::path& mountPoint);

// Removes what attach put in mountPoint and gives mountPoint its owner's write bit back; mountPoint
// itself stays, empty. Throws Failure, touching nothing, when nothing is attached there.
void detach(const fs::path& mountPoint);

}  // namespace tools::image
