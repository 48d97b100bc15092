#include "devservice/tokens.h"

#include <array>
#include <cerrno>
#include <sys/random.h>

#include "core/util/content_hash.h"

namespace drive::dev {

Result<std::string> random_token(std::string_view prefix)
{
    std::array<uint8_t, 32> bytes {};
    size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (got < 0) {
            if (errno == EINTR)
                continue;
            return fail(CoreError::from_errno(errno));
        }
        filled += size_t(got);
    }
    static constexpr char digits[] = "0123456789abcdef";
    std::string token(prefix);
    for (uint8_t byte : bytes) {
        token += digits[byte >> 4];
        token += digits[byte & 15];
    }
    return token;
}

std::string token_digest(std::string_view token) { return blake3_of(token).to_hex(); }

bool constant_time_equal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    volatile uint8_t difference = 0;
    for (size_t i = 0; i < a.size(); ++i)
        difference = difference | uint8_t(a[i] ^ b[i]);
    return difference == 0;
}

std::string_view bearer_token(std::string_view authorization)
{
    constexpr std::string_view scheme = "Bearer ";
    if (authorization.size() <= scheme.size() || authorization.substr(0, scheme.size()) != scheme)
        return {};
    return authorization.substr(scheme.size());
}

}
