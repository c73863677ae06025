/*
 * Turns a clipboard snapshot envelope into one length-prefixed big-endian frame and back. Encoding
 * validates the whole envelope, adds up the body size, then appends the fields in the order in
 * which decoding reads them. Decoding walks the frame through a bounds-checked reader, rebuilds
 * the items and passes the result to the same validation. A change to the field order or to a
 * width has to be made in both directions, and in the size sum too.
 */
#include "clipboard_ipc/ClipboardSnapshotWireCodec.hpp"

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "base/Text.hpp"

namespace roridud {

namespace {

using WireLimits = ClipboardSnapshotWireLimits;

[[noreturn]] void throwWire(ClipboardSnapshotWireError error) { throw Error<ClipboardSnapshotWireError>(error); }

// The checks every envelope passes in both directions; the change count is not one of them.
void validateWireEnvelope(const ClipboardSnapshotWireEnvelope& envelope) {
  // Both totals are 64-bit and tested after each addition, and each addend has already passed its
  // own small bound, so neither sum can wrap.
  if (envelope.items.size() > WireLimits::maximumItemCount) throwWire(ClipboardSnapshotWireError::boundsExceeded);
  std::uint64_t totalTypes = 0;
  std::uint64_t totalBytes = 0;
  for (const auto& item : envelope.items) {
    if (item.size() > WireLimits::maximumTypesPerItem) throwWire(ClipboardSnapshotWireError::boundsExceeded);
    totalTypes += item.size();
    if (totalTypes > WireLimits::maximumTotalTypeCount) throwWire(ClipboardSnapshotWireError::boundsExceeded);
    // Uniqueness is per item: two items may both offer the same type, one item may not offer it
    // twice. The views point into the envelope's own strings, which stay put during the check.
    std::set<std::string_view> seen;
    for (const auto& representation : item) {
      const std::string& type = representation.typeIdentifier;
      if (type.empty() || type.size() > WireLimits::maximumTypeIdentifierBytes || !text::isValidUtf8(type) ||
          !seen.insert(type).second) {
        throwWire(ClipboardSnapshotWireError::boundsExceeded);
      }
      if (representation.data.size() > WireLimits::maximumBytesPerRepresentation) {
        throwWire(ClipboardSnapshotWireError::boundsExceeded);
      }
      totalBytes += representation.data.size();
      if (totalBytes > WireLimits::maximumTotalBytes) throwWire(ClipboardSnapshotWireError::boundsExceeded);
    }
  }
}

// Writes the low `bytes` bytes, highest first: 258 in two bytes gives 1, then 2. Higher bits are
// dropped silently, so a value has to fit its width before it gets here.
void appendWireInteger(Bytes& out, std::uint64_t value, int bytes) {
  for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(value >> shift));
}

// The frame's bytes and a read offset; every read that would pass the end is `malformed`.
class WireFrameReader {
 public:
  explicit WireFrameReader(ByteView frame) : frame_(frame) {}

  ByteView read(std::uint64_t count) {
    // Compared with the bytes left, not by adding to the offset, so a huge count cannot wrap past
    // the test. It also keeps the offset within the frame, which `remaining` needs for its
    // subtraction.
    if (count > remaining()) throwWire(ClipboardSnapshotWireError::malformed);
    // The view borrows the frame's memory; whatever must outlive the frame has to be copied out.
    const ByteView bytes = frame_.subspan(offset_, static_cast<std::size_t>(count));
    offset_ += static_cast<std::size_t>(count);
    return bytes;
  }
  std::uint64_t readInteger(int bytes) {
    std::uint64_t value = 0;
    for (const std::uint8_t byte : read(static_cast<std::uint64_t>(bytes))) value = (value << 8) | byte;
    return value;
  }
  [[nodiscard]] std::uint64_t remaining() const { return frame_.size() - offset_; }

 private:
  ByteView frame_;
  std::size_t offset_ = 0;
};

}  // namespace

Bytes ClipboardSnapshotWireCodec::encode(const ClipboardSnapshotWireEnvelope& envelope) {
  validateWireEnvelope(envelope);
  // Magic 4, version 2, change count 8 and item count 4. Each item adds its 4-byte type count, and
  // each representation a 4-byte type length and an 8-byte data length. One item with a one-byte
  // type and three data bytes makes 18 + 4 + 12 + 1 + 3 = 38, and a frame of 42 bytes.
  std::uint64_t bodyBytes = 18;
  for (const auto& item : envelope.items) {
    bodyBytes += 4;
    for (const auto& representation : item) {
      bodyBytes += 12 + representation.typeIdentifier.size() + representation.data.size();
    }
  }
  if (bodyBytes > WireLimits::maximumFrameBytes) throwWire(ClipboardSnapshotWireError::frameTooLarge);

  Bytes frame;
  frame.reserve(static_cast<std::size_t>(bodyBytes) + 4);
  appendWireInteger(frame, bodyBytes, 4);
  frame.insert(frame.end(), magic.begin(), magic.end());
  appendWireInteger(frame, version, 2);
  // A negative count travels as its two's complement bits, and the cast in `decode` restores it.
  appendWireInteger(frame, static_cast<std::uint64_t>(envelope.changeCount), 8);
  appendWireInteger(frame, envelope.items.size(), 4);
  for (const auto& item : envelope.items) {
    appendWireInteger(frame, item.size(), 4);
    for (const auto& representation : item) {
      appendWireInteger(frame, representation.typeIdentifier.size(), 4);
      const ByteView type = asBytes(representation.typeIdentifier);
      frame.insert(frame.end(), type.begin(), type.end());
      appendWireInteger(frame, representation.data.size(), 8);
      frame.insert(frame.end(), representation.data.begin(), representation.data.end());
    }
  }
  return frame;
}

ClipboardSnapshotWireEnvelope ClipboardSnapshotWireCodec::decode(ByteView frame) {
  // Too short to hold its own prefix counts as a size fault, not as malformed content.
  if (frame.size() < 4 || frame.size() > std::uint64_t{WireLimits::maximumFrameBytes} + 4) {
    throwWire(ClipboardSnapshotWireError::frameTooLarge);
  }
  WireFrameReader reader(frame);
  const std::uint64_t length = reader.readInteger(4);
  // The prefix leaves out its own four bytes and must match exactly, so a cut-off frame and one
  // with bytes after it both fail here.
  if (length > WireLimits::maximumFrameBytes || length != frame.size() - 4) {
    throwWire(ClipboardSnapshotWireError::malformed);
  }
  const ByteView readMagic = reader.read(4);
  if (!std::equal(readMagic.begin(), readMagic.end(), magic.begin())) throwWire(ClipboardSnapshotWireError::malformed);
  if (reader.readInteger(2) != version) throwWire(ClipboardSnapshotWireError::unsupportedVersion);

  ClipboardSnapshotWireEnvelope envelope;
  envelope.changeCount = static_cast<std::int64_t>(reader.readInteger(8));
  const std::uint64_t itemCount = reader.readInteger(4);
  if (itemCount > WireLimits::maximumItemCount) throwWire(ClipboardSnapshotWireError::boundsExceeded);
  envelope.items.reserve(static_cast<std::size_t>(itemCount));

  std::uint64_t totalTypes = 0;
  std::uint64_t totalBytes = 0;
  for (std::uint64_t itemIndex = 0; itemIndex < itemCount; ++itemIndex) {
    const std::uint64_t typeCount = reader.readInteger(4);
    totalTypes += typeCount;
    if (typeCount > WireLimits::maximumTypesPerItem || totalTypes > WireLimits::maximumTotalTypeCount) {
      throwWire(ClipboardSnapshotWireError::boundsExceeded);
    }
    auto& item = envelope.items.emplace_back();
    item.reserve(static_cast<std::size_t>(typeCount));
    // Holds copies, because `type` is moved into the item below.
    std::set<std::string> seen;
    for (std::uint64_t typeIndex = 0; typeIndex < typeCount; ++typeIndex) {
      const std::uint64_t typeLength = reader.readInteger(4);
      if (typeLength > WireLimits::maximumTypeIdentifierBytes) throwWire(ClipboardSnapshotWireError::boundsExceeded);
      if (typeLength > reader.remaining()) throwWire(ClipboardSnapshotWireError::malformed);
      std::string type = toString(reader.read(typeLength));
      if (type.empty() || !text::isValidUtf8(type) || seen.count(type) != 0) {
        throwWire(ClipboardSnapshotWireError::boundsExceeded);
      }
      seen.insert(type);
      const std::uint64_t dataLength = reader.readInteger(8);
      // Tested before it is added: a 64-bit length near the maximum could otherwise wrap the total
      // to a small number.
      if (dataLength > WireLimits::maximumBytesPerRepresentation) throwWire(ClipboardSnapshotWireError::boundsExceeded);
      totalBytes += dataLength;
      if (totalBytes > WireLimits::maximumTotalBytes) throwWire(ClipboardSnapshotWireError::boundsExceeded);
      if (dataLength > reader.remaining()) throwWire(ClipboardSnapshotWireError::malformed);
      const ByteView data = reader.read(dataLength);
      item.push_back({std::move(type), Bytes(data.begin(), data.end())});
    }
  }
  // The length prefix can be right while the counts cover less: a body of 19 bytes with zero items
  // leaves one byte over.
  if (reader.remaining() != 0) throwWire(ClipboardSnapshotWireError::malformed);
  validateWireEnvelope(envelope);
  return envelope;
}

}  // namespace roridud
