// Feeds arbitrary text to the minisign key and signature readers, both as the setting's base64
// text itself and wrapped in valid base64 so the line and field parsing behind the decoder is
// reached too. Nothing may crash, hang or leak; a reader either refuses or yields a value.
#include "update/minisign.hpp"

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

std::string encode(const std::uint8_t* data, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), data, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace velmora::update;
    const std::string_view raw(reinterpret_cast<const char*>(data), size);
    const std::string wrapped = encode(data, size);

    for (std::string_view text : {raw, std::string_view(wrapped)}) {
        (void)read_public_key(text);
        auto signature = read_signature(text);
        if (signature.ok()) {
            (void)check_signed_version(signature->trusted_comment, "2.0.2", true);
            MinisignPublicKey key{};
            key.key_id = signature->key_id;
            Digest digest{};
            (void)verify_signature(key, *signature, {data, size}, digest);
        }
    }
    (void)check_signed_version(raw, "2.0.2", false);
    (void)check_signed_version("version:2.0.2", raw, false);
    return 0;
}
