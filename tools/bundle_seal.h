#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "tools/tool_support.h"

// The signature of a bundle made by sign-bundle and checked by codesign.
//
// The seal, Contents/_CodeSignature/CodeSeal, lists every item of the bundle below its top folder
// except the two seal files themselves, sorted by path, one line each after the line "seal 2":
//   d MODE - PATH        a folder
//   f MODE DIGEST PATH   a file and the SHA-256 of its content
//   l - DIGEST PATH      a symbolic link and the SHA-256 of its target text
// MODE is four octal digits of all the permission bits, write bits included: an attached image and
// the copy made from it keep the modes they were sealed with. Contents/_CodeSignature/CodeSeal.p7s
// is a detached CMS signature (DER) of the seal's bytes that carries the signer's certificate and
// any intermediate ones.
namespace tools::seal {

inline constexpr std::string_view sealPath = "Contents/_CodeSignature/CodeSeal";
inline constexpr std::string_view signaturePath = "Contents/_CodeSignature/CodeSeal.p7s";

// The seal text of the bundle as it is now. Throws Failure for an item a seal cannot describe (not
// a folder, file or link; a path with a line break).
std::string sealOf(const fs::path& bundle);

// Seals and signs the bundle in place, replacing an earlier signature. chain names a PEM file of
// intermediate certificates to carry, or is empty. Throws Failure when the key does not belong to
// the certificate or anything cannot be read or written.
void sign(const fs::path& bundle, const fs::path& key, const fs::path& certificate, const fs::path& chain);

// Checks that the bundle is a folder of its own (not a link) holding no link that leads out of it
// (an absolute target, or a relative one that climbs above the bundle, through other links too),
// that the bundle's signature verifies, that its signer chains to trustedRoot (a PEM file),
// that the signer's subject has exactly one organisational unit and it is team, and that the bundle
// matches its seal item for item. The bundle's items are compared with the seal's list before any
// file's content is read, so an item the seal does not name is refused without reading it. Throws
// Failure with the first reason it is not so.
void verify(const fs::path& bundle, const fs::path& trustedRoot, const std::string& team);

}  // namespace tools::seal
