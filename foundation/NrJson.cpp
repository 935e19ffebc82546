#include "NrJson.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

using Json = nlohmann::json;

// The parser's reason without its exception tag. It quotes the text read
// last, which is outside input: kept short and printable.
std::string readableReason(const char* what)
{
    const char* p = what;
    if (*p == '[') {
        const char* close = std::strchr(p, ']');
        if (close)
            p = close + 1;
        while (*p == ' ')
            ++p;
    }
    constexpr size_t kMaxReason = 200;
    std::string reason;
    for (; *p && reason.size() < kMaxReason; ++p) {
        unsigned char c = static_cast<unsigned char>(*p);
        reason += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    }
    if (*p)
        reason += "...";
    return reason;
}

// Builds the variant straight from the parser's events, so that no
// intermediate document exists and nesting is refused before it is built.
class VariantBuilder : public nlohmann::json_sax<Json> {
public:
    explicit VariantBuilder(NrVariant& root) : fRoot(root) {}

    const std::string& error() const { return fError; }

    bool null() override
    {
        if (fStack.empty())
            return topLevelScalar();
        // Null has no variant form: an array skips it, an object drops the member.
        NrVariant* top = fStack.back();
        if (NrVariantDictionary* dict = top->getDictionary())
            dict->Remove(NrVariant(fKey.c_str()));
        return true;
    }

    bool boolean(bool v) override { return add(NrVariant(v)); }

    bool number_integer(number_integer_t v) override { return add(NrVariant(static_cast<long long>(v))); }

    bool number_unsigned(number_unsigned_t v) override
    {
        if (v <= static_cast<number_unsigned_t>(INT64_MAX))
            return add(NrVariant(static_cast<long long>(v)));
        return add(NrVariant(static_cast<unsigned long long>(v)));
    }

    bool number_float(number_float_t v, const string_t&) override { return add(NrVariant(static_cast<double>(v))); }

    bool string(string_t& v) override { return add(NrVariant(v.c_str())); }

    bool binary(binary_t&) override { return fail("binary data has no variant form"); }

    bool start_object(std::size_t) override { return open(false); }

    bool key(string_t& v) override
    {
        fKey = v;
        return true;
    }

    bool end_object() override { return close(); }

    bool start_array(std::size_t) override { return open(true); }

    bool end_array() override { return close(); }

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override
    {
        fError = readableReason(ex.what());
        return false;
    }

private:
    bool fail(const char* why)
    {
        fError = why;
        return false;
    }

    bool topLevelScalar() { return fail("JSON text must begin with an object or an array"); }

    // The slot that receives the next value of the innermost container.
    NrVariant* nextSlot()
    {
        if (fStack.empty())
            return &fRoot;
        NrVariant* top = fStack.back();
        if (NrVariantArray* array = top->getArray()) {
            if (!array->append(NrVariant()))
                throw kNrExceptionOutOfMemory;
            return &array->get(array->count() - 1);
        }
        // Reset: with a repeated member name the last value holds.
        NrVariant& slot = (*top->getDictionary())[NrVariant(fKey.c_str())];
        slot = NrVariant();
        return &slot;
    }

    bool add(const NrVariant& value)
    {
        if (fStack.empty())
            return topLevelScalar();
        *nextSlot() = value;
        return true;
    }

    bool open(bool isArray)
    {
        if (fStack.size() >= NrJson::kMaxDepth)
            return fail("JSON text nested too deeply");
        NrVariant* slot = nextSlot();
        if (isArray)
            slot->initAsArray();
        else
            slot->initAsDictionary();
        fStack.push_back(slot);
        return true;
    }

    bool close()
    {
        fStack.pop_back();
        return true;
    }

    NrVariant& fRoot;
    std::vector<NrVariant*> fStack; // open containers, innermost last
    std::string fKey;               // member name awaiting its value
    std::string fError;
};

// Well-formed UTF-8 (no overlong forms, no surrogates, nothing above U+10FFFF).
bool isValidUtf8(const char* text)
{
    const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
    while (*p) {
        unsigned char c = *p;
        unsigned n;
        uint32_t cp;
        if (c < 0x80) {
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            n = 1;
            cp = c & 0x1F;
        } else if (c >= 0xE0 && c <= 0xEF) {
            n = 2;
            cp = c & 0x0F;
        } else if (c >= 0xF0 && c <= 0xF4) {
            n = 3;
            cp = c & 0x07;
        } else {
            return false;
        }
        for (unsigned i = 1; i <= n; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false; // also stops at the terminator
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        if ((n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += n + 1;
    }
    return true;
}

enum Conversion {
    kConverted,
    kLeftOut, // no JSON form: the member or element is left out
    kFailed,  // the whole text cannot be written
};

// The double whose shortest text is the float's own, so that 0.1f is written as 0.1.
double floatAsDouble(float f)
{
    char text[64];
    std::to_chars_result r = std::to_chars(text, text + sizeof text - 1, f);
    if (r.ec != std::errc())
        return f;
    *r.ptr = 0;
    return std::strtod(text, nullptr);
}

Conversion toJson(const NrVariant& v, Json& out, unsigned depth)
{
    switch (v.getType()) {
    case kNrVariantInt8: out = static_cast<int32_t>(v.getInt8()); return kConverted;
    case kNrVariantUInt8: out = static_cast<int32_t>(v.getUInt8()); return kConverted;
    case kNrVariantInt32: out = v.getInt32(); return kConverted;
    case kNrVariantUInt32: out = static_cast<int64_t>(v.getUInt32()); return kConverted;
    case kNrVariantInt64: out = v.getInt64(); return kConverted;
    case kNrVariantUInt64: out = v.getUInt64(); return kConverted;
    case kNrVariantFloat:
        // JSON has no form for NaN or the infinities.
        if (!std::isfinite(v.getFloat()))
            return kFailed;
        out = floatAsDouble(v.getFloat());
        return kConverted;
    case kNrVariantBool: out = v.getBool(); return kConverted;
    case kNrVariantPointer:
        // The empty value is left out; a real pointer has no JSON form.
        return v.getPointer() ? kFailed : kLeftOut;
    case kNrVariantString: {
        const NrString* s = v.getString();
        if (!s || !isValidUtf8(s->getChars()))
            return kLeftOut;
        out = std::string(s->getChars(), s->getByteLength());
        return kConverted;
    }
    case kNrVariantArray: {
        const NrVariantArray* array = v.getArray();
        if (!array || !array->hasStorage())
            return kLeftOut;
        if (depth > NrJson::kMaxDepth)
            return kFailed;
        out = Json::array();
        for (unsigned i = 0; i < array->count(); ++i) {
            Json element;
            Conversion c = toJson(array->get(i), element, depth + 1);
            if (c == kFailed)
                return kFailed;
            if (c == kConverted)
                out.push_back(std::move(element));
        }
        return kConverted;
    }
    case kNrVariantDictionary: {
        const NrVariantDictionary* dict = v.getDictionary();
        if (!dict)
            return kLeftOut;
        if (depth > NrJson::kMaxDepth)
            return kFailed;
        out = Json::object();
        for (const NrVariantDictionary::Node* n = dict->First(); n; n = NrVariantDictionary::Next(n)) {
            // Non-string keys are written as their decimal text.
            NrString name = n->key.toString(false);
            if (!isValidUtf8(name.getChars()))
                continue;
            Json member;
            Conversion c = toJson(n->value, member, depth + 1);
            if (c == kFailed)
                return kFailed;
            if (c == kConverted)
                out[std::string(name.getChars(), name.getByteLength())] = std::move(member);
        }
        return kConverted;
    }
    default:
        return kLeftOut; // buffers and unknown kinds
    }
}

} // namespace

bool NrJson::read(const NrBuffer& json, NrVariant& result, NrString* error)
{
    if (error)
        *error = "";
    NrVariant parsed;
    std::string why;
    bool ok = false;
    try {
        VariantBuilder builder(parsed);
        const unsigned char* data = json.size() ? json.data() : nullptr;
        const char* first = reinterpret_cast<const char*>(data);
        const char* last = data ? first + json.size() : nullptr;
        static const char kNothing[] = "";
        if (!first)
            first = last = kNothing;
        ok = Json::sax_parse(first, last, &builder);
        if (!ok)
            why = builder.error();
    } catch (eNrException) {
        why = "out of memory";
    } catch (const std::bad_alloc&) {
        why = "out of memory";
    } catch (const std::exception& e) {
        why = e.what();
    }

    if (ok) {
        result.swap(parsed);
        return true;
    }
    try {
        result.initAsDictionary();
    } catch (eNrException) {
    }
    if (error)
        *error = why.c_str();
    return false;
}

bool NrJson::write(const NrVariant& value, NrBuffer& json)
{
    if (!json.isFixed())
        json.setDataSize(0);
    // The top level must be a container, as every reader of JSON expects.
    if (!value.getArray() && !value.getDictionary())
        return false;
    std::string text;
    try {
        Json document;
        if (toJson(value, document, 1) != kConverted)
            return false;
        text = document.dump(2);
    } catch (...) {
        return false;
    }
    return json.append(text.data(), text.size());
}
