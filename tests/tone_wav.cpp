#include "tone_wav.hpp"

#include <cmath>
#include <cstdint>
#include <numbers>

namespace nim::test {

std::string tone_wav(bool float_samples) {
    const std::uint32_t rate = 16000, n = 16000;
    const std::uint16_t format = float_samples ? 3 : 1, bits = float_samples ? 32 : 16, align = bits / 8;
    std::string data;
    for (std::uint32_t i = 0; i < n; ++i) {
        const double v = 0.3 * std::sin(2 * std::numbers::pi * 440.0 * i / rate);
        if (float_samples) {
            const float f = static_cast<float>(v);
            data.append(reinterpret_cast<const char*>(&f), 4);
        } else {
            const auto s = static_cast<std::int16_t>(v * 32767);
            data.append(reinterpret_cast<const char*>(&s), 2);
        }
    }
    // little-endian fields, as the format has them and both systems store them
    std::string out = "RIFF";
    const auto u32 = [&](std::uint32_t x) { out.append(reinterpret_cast<const char*>(&x), 4); };
    const auto u16 = [&](std::uint16_t x) { out.append(reinterpret_cast<const char*>(&x), 2); };
    u32(36 + static_cast<std::uint32_t>(data.size()));
    out += "WAVEfmt ";
    u32(16);
    u16(format);
    u16(1);
    u32(rate);
    u32(rate * align);
    u16(align);
    u16(bits);
    out += "data";
    u32(static_cast<std::uint32_t>(data.size()));
    return out + data;
}

}  // namespace nim::test
