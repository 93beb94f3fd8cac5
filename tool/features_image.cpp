#include "features_image.hpp"

#include <climits>

#include "input_reader.hpp"

#if defined(QMEVO_TOOL_HAVE_STB)
#include <stb/stb_image.h>
#endif

namespace qmevo::tool {

std::string base64(std::string_view bytes) {
    static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 16 |
                                             static_cast<unsigned char>(bytes[i + 1]) << 8 |
                                             static_cast<unsigned char>(bytes[i + 2]));
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const auto v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i]) << 16 |
                                             (two ? static_cast<unsigned char>(bytes[i + 1]) << 8 : 0));
        out += kAlphabet[v >> 18];
        out += kAlphabet[(v >> 12) & 63];
        out += two ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

bool decodeBackground(std::string_view bytes, const std::string& name, Background* out, std::string* error) {
    const bool png = bytes.substr(0, 8) == std::string_view("\x89PNG\r\n\x1a\n", 8);
    const bool jpeg = bytes.substr(0, 3) == std::string_view("\xFF\xD8\xFF", 3);
    if (!png && !jpeg) {
        *error = name + ": expected a PNG or JPEG image";
        return false;
    }
#if defined(QMEVO_TOOL_HAVE_STB)
    if (bytes.size() > static_cast<size_t>(INT_MAX)) {
        *error = name + ": image too large";
        return false;
    }
    int w = 0;
    int h = 0;
    int channels = 0;
    // Decoded in full: a file that only starts like an image is refused.
    unsigned char* pixels = stbi_load_from_memory(reinterpret_cast<const unsigned char*>(bytes.data()),
                                                  static_cast<int>(bytes.size()), &w, &h, &channels, 0);
    if (pixels == nullptr) {
        *error = name + ": cannot decode the image: " + stbi_failure_reason();
        return false;
    }
    stbi_image_free(pixels);
    out->mime = png ? "image/png" : "image/jpeg";
    out->bytes = std::string(bytes);
    out->width = w;
    out->height = h;
    return true;
#else
    (void)out;
    *error = name + ": this build has no image decoder (install libstb-dev and rebuild)";
    return false;
#endif
}

bool haveImageDecoder() {
#if defined(QMEVO_TOOL_HAVE_STB)
    return true;
#else
    return false;
#endif
}

bool loadBackground(const std::string& path, Background* out, std::string* error) {
    readers::FileBytes bytes;
    if (!readers::FileBytes::open(path, &bytes, error)) return false;
    return decodeBackground(bytes.view(), path, out, error);
}

}  // namespace qmevo::tool
