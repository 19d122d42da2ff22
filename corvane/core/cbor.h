#pragma once
// CBOR bytes back into a Value, as `Value::from_cbor` reads them.
//
// A start-up reads its stored records through this; the general reader
// builds each value through its event interface and grows every object one
// member at a time, which costs several times the bytes' own size in
// allocations. Here the shapes `Value::to_cbor` writes (whole numbers,
// floats, text, arrays and maps of known length, true, false, null) are
// read straight into place, maps reserved to their length. Anything else
// (byte strings, tags, half floats, lengths given by a break, a damaged or
// truncated record) goes to `Value::from_cbor` itself, so the result, and
// the error for bytes that are not one whole record, are always its own.
#include "corvane/core/value.h"

#include <cstddef>
#include <cstdint>

namespace corvane {

Value fromCbor(const std::uint8_t* data, std::size_t size);

}  // namespace corvane
