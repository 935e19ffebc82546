/*
 * Edits paths as text: most functions copy the NrString into a std::string, look for the last "/"
 * or ".", and turn the wanted piece back into an NrString. Joining, and both swap functions
 * through it, ends in appendNameToPath, which decides where separators go. The illegal-character
 * checks and the filter step through the text with charLengthAt, so a multi-byte character is
 * compared or copied as a unit.
 */
#include "NrFilePath.h"

#include "NrFileSystem.h"

#include <string>

// Separators and dots are ASCII, and ASCII bytes never occur inside a UTF-8
// sequence, so most of the work is done on bytes.
namespace {

std::string bytesOf(const NrString& s)
{
    return std::string(s.getChars(), s.getByteLength());
}

NrString stringOf(const std::string& s)
{
    return NrString(s.c_str());
}

bool isRoot(const std::string& s)
{
    return s == "/";
}

bool hasTrailingSeparator(const std::string& s)
{
    return s.size() > 1 && s.back() == '/';
}

// Takes off one separator at most: "/a//" becomes "/a/", and the root stays "/".
std::string withoutTrailingSeparator(std::string s)
{
    if (hasTrailingSeparator(s))
        s.pop_back();
    return s;
}

// Steps over one character; a byte that starts no sequence counts as one,
// and a sequence is never taken past the terminator.
unsigned charLengthAt(const char* p)
{
    // A length of 0 would leave the callers' loops standing still, so such a byte is stepped over
    // alone.
    unsigned length = 0;
    NrUtf8ToWChar(p, &length);
    if (length == 0)
        return 1;
    // If the decoder reports 3 but the string ends after two bytes, p[2] is the terminator and 2
    // is returned; stepping by 3 would make the caller read past the end.
    for (unsigned i = 1; i < length; ++i) {
        if (p[i] == 0)
            return i;
    }
    return length;
}

bool isIllegalChar(int32_t c)
{
    for (const char* p = NrFileSystem::kIllegalPathChars; *p; p += charLengthAt(p)) {
        if (NrUtf8ToWChar(p, nullptr) == c)
            return true;
    }
    return false;
}

bool containsIllegalChar(const std::string& s)
{
    for (const char* p = s.c_str(); *p; p += charLengthAt(p)) {
        if (isIllegalChar(NrUtf8ToWChar(p, nullptr)))
            return true;
    }
    return false;
}

} // namespace

void NrFilePath::verifyPathTerminator(NrString& path, bool add)
{
    std::string s = bytesOf(path);
    if (isRoot(s))
        return;
    if (add) {
        if (s.empty() || s.back() != '/')
            path += NrFileSystem::kPathSeparator;
    } else if (hasTrailingSeparator(s)) {
        // Truncation counts characters, not bytes, so the length must come from getLength; the
        // byte length would be too large for non-ASCII paths.
        path.truncateToCharLength(path.getLength() - 1);
    }
}

void NrFilePath::verifyStringSuffix(NrString& text, const NrString& suffix, bool add, bool ignoreCase)
{
    const unsigned textLength = text.getLength();
    const unsigned suffixLength = suffix.getLength();
    if (suffixLength == 0)
        return;
    // The length test must come first, because the unsigned subtraction would wrap for a suffix
    // longer than the text. For "a.txt" and ".txt" it gives 5 - 4 = 1, also the length left when
    // the suffix is removed.
    const bool present = textLength >= suffixLength
        && text.compare(suffix, 0, textLength - suffixLength, ignoreCase) == 0;
    if (add && !present)
        text += suffix;
    else if (!add && present)
        text.truncateToCharLength(textLength - suffixLength);
}

bool NrFilePath::verifyName(const NrString& name)
{
    const std::string s = bytesOf(name);
    // Refusing each dot rules out "." and "..", but also names with an extension such as "a.txt".
    return !s.empty() && s.find_first_of("/.") == std::string::npos && !containsIllegalChar(s);
}

bool NrFilePath::verifyPath(const NrString& path)
{
    const std::string s = bytesOf(path);
    return !s.empty() && !containsIllegalChar(s);
}

NrString NrFilePath::appendNameToPath(const NrString& path, const NrString& name)
{
    std::string result = bytesOf(path);
    std::string tail = bytesOf(name);
    // One "/" is dropped from the front of the name and one added only if the path lacks it, so
    // "/a/" and "/b/" give "/a/b". An empty path gets no separator, which keeps the result
    // relative.
    if (!tail.empty() && tail.front() == '/')
        tail.erase(0, 1);
    if (!result.empty() && result.back() != '/')
        result += '/';
    result += tail;
    return stringOf(withoutTrailingSeparator(result));
}

NrString NrFilePath::getFileNameFromPath(const NrString& path)
{
    // Without this step "/a/b/" would give an empty name instead of "b".
    const std::string s = withoutTrailingSeparator(bytesOf(path));
    if (s.empty() || isRoot(s))
        return NrString();
    const size_t slash = s.rfind('/');
    return stringOf(slash == std::string::npos ? s : s.substr(slash + 1));
}

void NrFilePath::getFileNameAndExtFromPath(const NrString& path, NrString& name, NrString& ext,
                                           unsigned longestExt)
{
    const NrString fileName = getFileNameFromPath(path);
    const std::string s = bytesOf(fileName);
    const size_t dot = s.rfind('.');
    // A final dot starts no extension, so "a." stays whole, while "a.tar.gz" splits into "a.tar"
    // and "gz".
    if (dot == std::string::npos || dot + 1 == s.size()) {
        name = fileName;
        ext = "";
        return;
    }
    const NrString extension = stringOf(s.substr(dot + 1));
    if (extension.getLength() > longestExt) {
        name = fileName;
        ext = "";
        return;
    }
    name = stringOf(s.substr(0, dot));
    ext = extension;
}

NrString NrFilePath::removeFileNameFromPath(const NrString& path, bool keepTerminator, NrString* name)
{
    const std::string original = bytesOf(path);
    if (original.empty() || isRoot(original)) {
        if (name)
            *name = "";
        return path;
    }
    const std::string s = withoutTrailingSeparator(original);
    const size_t slash = s.rfind('/');
    if (slash == std::string::npos) {
        if (name)
            *name = stringOf(s);
        return NrString();
    }
    if (name)
        *name = stringOf(s.substr(slash + 1));
    // A slash at index 0 is the root and must stay, or "/a" would lose its folder altogether. For
    // "/a/b" the slash is at 2, giving "/a/" with the terminator and "/a" without.
    const bool keep = keepTerminator || slash == 0;
    return stringOf(s.substr(0, keep ? slash + 1 : slash));
}

NrString NrFilePath::swapFilenameOntoPath(const NrString& path, const NrString& newName)
{
    return appendNameToPath(removeFileNameFromPath(path, false, nullptr), newName);
}

NrString NrFilePath::swapFileDirectory(const NrString& path, const NrString& newFolder)
{
    return appendNameToPath(newFolder, getFileNameFromPath(path));
}

bool NrFilePath::filterString(NrString& text, wchar_t replacement, bool allowSeparator, bool allowDot)
{
    if (text.getByteLength() == 0)
        return false;
    char encoded[8] = {};
    // For a replacement of 0 the end equals the start, so the replacement is empty and filtered
    // characters vanish.
    const char* encodedEnd = replacement ? wchar_tToUtf8(replacement, encoded) : encoded;
    const std::string replacementBytes(static_cast<const char*>(encoded), encodedEnd);

    std::string result;
    bool changed = false;
    for (const char* p = text.getChars(); *p;) {
        const unsigned length = charLengthAt(p);
        const int32_t c = NrUtf8ToWChar(p, nullptr);
        const bool filtered = (c == '/' && !allowSeparator) || (c == '.' && !allowDot) || isIllegalChar(c);
        if (filtered) {
            result += replacementBytes;
            changed = true;
        } else {
            result.append(p, length);
        }
        p += length;
    }
    // Assigned only after the loop, because p walks through the storage of text itself.
    if (changed)
        text = result.c_str();
    return changed;
}
