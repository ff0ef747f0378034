// Trust checks of an update: the publisher's Ed25519 signature over the
// manifest text, and the archive's size and SHA-256 digest.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "framework/base64.h"
#include "web_bundle/records.h"

namespace web_bundle {

using fw::base64_decode;
using fw::base64_encode;

// 64 lowercase hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

// Checks the signature over the exact received manifest text with the given
// public key (base64 of 32 bytes), then reads the manifest. Error texts:
// "invalid public key", the key error, "invalid signature encoding",
// "manifest signature does not verify", "manifest: " and the reader's text.
std::expected<Manifest, std::string> verify_manifest(const SignedManifest& envelope, std::string_view public_key);

// Length equal to `size` and digest equal to `sha256` regardless of letter case.
bool archive_matches(std::span<const std::uint8_t> bytes, const Manifest& manifest);

}  // namespace web_bundle
