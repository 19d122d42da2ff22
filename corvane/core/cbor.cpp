#include "corvane/core/cbor.h"

#include <cstring>
#include <limits>
#include <string>

namespace corvane {
namespace {

// Deeper records are left to the general reader, which gives them the
// treatment they always had.
constexpr int kMaxDepth = 256;

struct Reader {
  const std::uint8_t* p;
  const std::uint8_t* end;

  // The argument of an item whose first byte is `initial`: its value, or
  // its length. False for a length given by a break and reserved values.
  bool argument(std::uint8_t initial, std::uint64_t& out) {
    const unsigned info = initial & 0x1Fu;
    if (info < 24) {
      out = info;
      return true;
    }
    if (info > 27) return false;
    const std::size_t bytes = std::size_t(1) << (info - 24);
    if (static_cast<std::size_t>(end - p) < bytes) return false;
    out = 0;
    for (std::size_t i = 0; i < bytes; ++i) out = (out << 8) | p[i];
    p += bytes;
    return true;
  }

  bool text(std::uint8_t initial, std::string& out) {
    std::uint64_t n = 0;
    if ((initial >> 5) != 3 || !argument(initial, n) || n > static_cast<std::uint64_t>(end - p)) return false;
    out.assign(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    p += n;
    return true;
  }

  bool value(Value& out, int depth) {
    if (p == end || depth > kMaxDepth) return false;
    const std::uint8_t initial = *p++;
    std::uint64_t n = 0;
    switch (initial >> 5) {
      case 0:
        if (!argument(initial, n)) return false;
        out = n;
        return true;
      case 1:
        if (!argument(initial, n) || n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
          return false;
        }
        out = static_cast<std::int64_t>(-1) - static_cast<std::int64_t>(n);
        return true;
      case 3: {
        std::string s;
        if (!text(initial, s)) return false;
        out = std::move(s);
        return true;
      }
      case 4: {
        // Every element takes at least one byte: a length past the bytes
        // left is damage, found before anything is reserved for it.
        if (!argument(initial, n) || n > static_cast<std::uint64_t>(end - p)) return false;
        out = Value::array();
        auto& items = out.get_ref<Value::array_t&>();
        items.reserve(static_cast<std::size_t>(n));
        for (std::uint64_t i = 0; i < n; ++i) {
          items.emplace_back();
          if (!value(items.back(), depth + 1)) return false;
        }
        return true;
      }
      case 5: {
        if (!argument(initial, n) || n > static_cast<std::uint64_t>(end - p) / 2) return false;
        out = Value::object();
        auto& members = out.get_ref<Value::object_t&>();
        members.reserve(static_cast<std::size_t>(n));
        std::string key;
        for (std::uint64_t i = 0; i < n; ++i) {
          if (p == end) return false;
          const std::uint8_t k = *p++;
          if (!text(k, key)) return false;
          // A repeated key keeps its first place and takes the last value,
          // as the general reader does.
          auto [it, fresh] = members.emplace(std::move(key), Value());
          if (!fresh) it->second = Value();
          if (!value(it->second, depth + 1)) return false;
        }
        return true;
      }
      case 7:
        switch (initial) {
          case 0xF4:
            out = false;
            return true;
          case 0xF5:
            out = true;
            return true;
          case 0xF6:
            out = nullptr;
            return true;
          case 0xFA: {
            if (end - p < 4) return false;
            std::uint32_t bits = 0;
            for (int i = 0; i < 4; ++i) bits = (bits << 8) | *p++;
            float f = 0;
            std::memcpy(&f, &bits, sizeof f);
            out = static_cast<double>(f);
            return true;
          }
          case 0xFB: {
            if (end - p < 8) return false;
            std::uint64_t bits = 0;
            for (int i = 0; i < 8; ++i) bits = (bits << 8) | *p++;
            double d = 0;
            std::memcpy(&d, &bits, sizeof d);
            out = d;
            return true;
          }
          default:
            return false;
        }
      default:  // byte strings and tags
        return false;
    }
  }
};

}  // namespace

Value fromCbor(const std::uint8_t* data, std::size_t size) {
  Reader r{data, data + size};
  Value out;
  if (r.value(out, 0) && r.p == r.end) return out;
  return Value::from_cbor(data, data + size);
}

}  // namespace corvane
