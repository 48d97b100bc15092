/*
 * Converts ids between text and sixteen bytes, makes new time-ordered ids and hashes them.
 * parse_id picks the form by length alone, strips any wrapping and leaves the digits to
 * read_digits. new_id keeps the last time and a counter under a mutex, then packs them ahead of a
 * random tail, so byte order follows the order in which ids were issued.
 */
#include "core/util/uuid.h"

#include <cstring>
#include <mutex>
#include <sys/random.h>

#include "core/util/time.h"

namespace drive {

namespace {

int hex_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Only `a` is lowered, so `b` must already be lowercase.
bool equals_ignoring_case(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i] >= 'A' && a[i] <= 'Z' ? char(a[i] - 'A' + 'a') : a[i];
        if (x != b[i])
            return false;
    }
    return true;
}

// 32 digits, optionally with hyphens exactly at the 8-4-4-4-12 positions.
bool read_digits(std::string_view text, bool hyphenated, Uuid& out)
{
    // The text is indexed without a length check: callers must pass 32 characters, or 36 when
    // hyphenated, which is exactly what the loop consumes.
    size_t position = 0;
    for (size_t byte = 0; byte < 16; ++byte) {
        if (hyphenated && (byte == 4 || byte == 6 || byte == 8 || byte == 10)) {
            if (text[position] != '-')
                return false;
            ++position;
        }
        int high = hex_value(text[position]);
        int low = hex_value(text[position + 1]);
        if (high < 0 || low < 0)
            return false;
        out.bytes[byte] = uint8_t(high << 4 | low);
        position += 2;
    }
    return position == text.size();
}

void fill_random(void* buffer, size_t length)
{
    auto* bytes = static_cast<uint8_t*>(buffer);
    while (length > 0) {
        // getrandom may return fewer bytes than asked for, so the loop goes on from where it
        // stopped.
        ssize_t got = getrandom(bytes, length, 0);
        if (got < 0)
            continue; // EINTR; the call cannot otherwise fail for small requests
        bytes += got;
        length -= size_t(got);
    }
}

}

bool Uuid::is_nil() const
{
    return *this == Uuid {};
}

std::string Uuid::to_string() const
{
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(36);
    for (size_t byte = 0; byte < 16; ++byte) {
        if (byte == 4 || byte == 6 || byte == 8 || byte == 10)
            text.push_back('-');
        text.push_back(digits[bytes[byte] >> 4]);
        text.push_back(digits[bytes[byte] & 15]);
    }
    return text;
}

Result<Uuid> parse_id(std::string_view text)
{
    Uuid id;
    bool ok = false;
    if (text.size() == 32) {
        ok = read_digits(text, false, id);
    } else if (text.size() == 36) {
        ok = read_digits(text, true, id);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
        ok = read_digits(text.substr(1, 36), true, id);
    } else if (text.size() == 45 && equals_ignoring_case(text.substr(0, 9), "urn:uuid:")) {
        ok = read_digits(text.substr(9), true, id);
    }
    if (!ok)
        return fail(CoreError::invalid_id(std::string(text)));
    return id;
}

Uuid new_id()
{
    static constexpr uint64_t counter_limit = uint64_t(1) << 42;
    static std::mutex mutex;
    static int64_t last_ms = -1;   // guarded by mutex
    static uint64_t counter = 0;   // guarded by mutex

    uint8_t random_tail[4];
    // Filled before taking the lock, as the tail plays no part in the ordering.
    fill_random(random_tail, sizeof random_tail);

    int64_t ms;
    uint64_t count;
    {
        std::lock_guard lock(mutex);
        int64_t now = now_ms();
        // When the clock stands still or steps back, last_ms is kept and the counter advances
        // instead, so the pair of time and counter still grows.
        if (now > last_ms) {
            uint64_t seed;
            fill_random(&seed, sizeof seed);
            last_ms = now;
            // The seed has 41 bits while the limit is 2^42, which leaves room for at least 2^41
            // more ids before the time has to be moved on.
            counter = seed & ((uint64_t(1) << 41) - 1);
        } else if (++counter >= counter_limit) {
            // The time now runs ahead of the clock; later calls stay on it until the clock has
            // passed it. The counter can restart lower because the time is compared first.
            ++last_ms;
            uint64_t seed;
            fill_random(&seed, sizeof seed);
            counter = seed & ((uint64_t(1) << 41) - 1);
        }
        ms = last_ms;
        count = counter;
    }

    // Layout: 48-bit time, version 7, 12 counter bits, variant 10, 30 counter bits, 32 random bits.
    Uuid id;
    uint64_t time = uint64_t(ms) & 0xffffffffffffULL;
    // Most significant byte first, so that comparing bytes compares times.
    for (int i = 0; i < 6; ++i)
        id.bytes[size_t(i)] = uint8_t(time >> (40 - 8 * i));
    uint64_t counter_high = count >> 30;        // 12 bits
    uint64_t counter_low = count & 0x3fffffffULL; // 30 bits
    // The fixed version and variant bits are the same in every id and do not disturb the order. A
    // count of 2^30 + 5 splits into 1 and 5, giving bytes 70 01 80 00 00 05.
    id.bytes[6] = uint8_t(0x70 | (counter_high >> 8));
    id.bytes[7] = uint8_t(counter_high);
    id.bytes[8] = uint8_t(0x80 | (counter_low >> 24));
    id.bytes[9] = uint8_t(counter_low >> 16);
    id.bytes[10] = uint8_t(counter_low >> 8);
    id.bytes[11] = uint8_t(counter_low);
    std::memcpy(&id.bytes[12], random_tail, 4);
    return id;
}

size_t UuidHash::operator()(Uuid const& id) const noexcept
{
    uint64_t a, b;
    std::memcpy(&a, id.bytes.data(), 8);
    std::memcpy(&b, id.bytes.data() + 8, 8);
    // Multiplying one half first keeps ids with two equal halves from all cancelling to 0 in the
    // XOR.
    return std::hash<uint64_t> {}(a ^ (b * 0x9e3779b97f4a7c15ULL));
}

}
