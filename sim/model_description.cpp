// make_model: turns one description ("wren serial=X fw=2.06 load_a=1000@0") into an
// instrument model, plus the value parsers and reply helpers the models share. A description's
// words are the same key=value settings a model accepts later through set().
#include "model_description.hpp"

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <sstream>

namespace ivxsim {

// Turns the words of a description into a configured model: make_model picks a factory by the
// first word and hands the remaining words, in order, to the model's set(), which reads many of
// its values with the parsers here. A parser accepts a text only when the whole of it is a value
// in range, and writes its result only on success, so a refused text leaves the caller's variable
// as it was. The reply helpers serve the models' control requests and cut what they copy to the
// length the host asked for.
bool parse_double(const std::string& text, double* value)
{
    // strtod skips leading blanks by itself, so " 5" has to be refused before the call.
    if (text.empty() || std::isspace(static_cast<unsigned char>(text[0])))
        return false;
    char* end = nullptr;
    errno = 0;
    double v = std::strtod(text.c_str(), &end);
    // ERANGE catches "1e999"; isfinite catches the words "inf" and "nan", which strtod reads
    // without an error.
    if (*end != '\0' || errno == ERANGE || !std::isfinite(v))
        return false;
    *value = v;
    return true;
}

bool parse_uint(const std::string& text, uint64_t max, uint64_t* value)
{
    int base = 10;
    size_t start = 0;
    // A bare "0x" has only two characters, stays decimal and fails on the 'x' below.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        start = 2;
    }
    // strtoull would also take blanks, a sign or a second 0x prefix; only digits are
    // whole numbers here.
    if (start >= text.size())
        return false;
    for (size_t k = start; k < text.size(); ++k) {
        unsigned char c = static_cast<unsigned char>(text[k]);
        if (base == 16 ? !std::isxdigit(c) : !std::isdigit(c))
            return false;
    }
    char* end = nullptr;
    errno = 0;
    unsigned long long v = std::strtoull(text.c_str() + start, &end, base);
    if (*end != '\0' || errno == ERANGE || v > max)
        return false;
    *value = v;
    return true;
}

bool parse_hex(const std::string& text, std::vector<unsigned char>* bytes)
{
    if (text.size() % 2 != 0 || text.size() > 2 * 255)
        return false;
    std::vector<unsigned char> out;
    for (size_t k = 0; k < text.size(); k += 2) {
        uint64_t byte = 0;
        std::string pair = text.substr(k, 2);
        if (!std::isxdigit(static_cast<unsigned char>(pair[0])) ||
            !parse_uint("0x" + pair, 0xFF, &byte))
            return false;
        out.push_back(uint8_t(byte));
    }
    *bytes = out;
    return true;
}

bool parse_int(const std::string& text, int64_t min, int64_t max, int64_t* value)
{
    bool negative = !text.empty() && text[0] == '-';
    size_t skip = (!text.empty() && (text[0] == '-' || text[0] == '+')) ? 1 : 0;
    uint64_t magnitude = 0;
    // The bound 2^63 is one more than INT64_MAX so that INT64_MIN can pass; the next test refuses
    // that magnitude without a minus sign. A second sign, as in "+-5", fails in parse_uint.
    if (!parse_uint(text.substr(skip), uint64_t(1) << 63, &magnitude))
        return false;
    if (!negative && magnitude > uint64_t(INT64_MAX))
        return false;
    // Negating in unsigned arithmetic avoids signed overflow at 2^63: "-128" gives 0 - 128, which
    // converts to -128.
    int64_t v = negative ? int64_t(0 - magnitude) : int64_t(magnitude);
    if (v < min || v > max)
        return false;
    *value = v;
    return true;
}

int reply_bytes(const ControlRequest& req, unsigned char* data, const void* bytes, size_t n)
{
    size_t count = n < req.wLength ? n : req.wLength;
    if (count > 0 && data)
        std::memcpy(data, bytes, count);
    return data ? int(count) : 0;
}

int reply_text(const ControlRequest& req, unsigned char* data, const std::string& text)
{
    // The extra byte is the terminator: "1.2" is a 4-byte reply, but with wLength 2 the host gets
    // "1." and no zero.
    return reply_bytes(req, data, text.c_str(), text.size() + 1);
}

std::string default_serial(const std::string& prefix)
{
    static std::atomic<unsigned long> counter{0};
    std::string number = std::to_string(++counter);
    // "HERON" and number 1 take 6 characters, leaving 25 zeros. A longer prefix gets no padding
    // and is not cut.
    size_t width = prefix.size() + number.size() < 31 ? 31 - prefix.size() - number.size() : 0;
    return prefix + std::string(width, '0') + number;
}

std::unique_ptr<Model> make_model(const std::string& description, std::string* error)
{
    auto fail = [&](const std::string& message) -> std::unique_ptr<Model> {
        if (error)
            *error = message;
        return nullptr;
    };
    std::istringstream words(description);
    std::string name;
    if (!(words >> name))
        return fail("empty instrument description");
    std::unique_ptr<Model> model;
    if (name == "wren")
        model = make_wren_model();
    else if (name == "heron")
        model = make_heron_model();
    else
        return fail("unknown instrument model '" + name + "' (wren or heron)");

    std::string word;
    while (words >> word) {
        size_t eq = word.find('=');
        if (eq == std::string::npos || eq == 0)
            return fail("'" + word + "' is not a key=value setting");
        // The split is at the first '=', so a value may contain more of them. A repeated key
        // reaches set() again, and the first refusal discards the whole model.
        if (!model->set(word.substr(0, eq), word.substr(eq + 1)))
            return fail("bad setting '" + word + "' for " + name);
    }
    return model;
}

} // namespace ivxsim
