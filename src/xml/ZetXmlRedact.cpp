// Secret redaction: a small scanner over tags, not a parser, so that text
// which fails to parse (a syntax error, a cut datagram) is still redacted.
#include "xml/ZetXmlRedact.h"

#include <array>
#include <string_view>

namespace {

constexpr std::string_view kMask = "***";
// Then the portal's PINs, tokens and access keys of its SOAP services, and the
// application protocol's bind challenge and its response.
constexpr std::array<std::string_view, 17> kSecretNames = {
    "key",          "k",          "salt",      "password", "pw",
    "authinfo",     "auth",       "PIN",       "pin",      "roomPIN",
    "moderatorPIN", "webCastPIN", "authToken", "pak",      "BrowserAccessKey",
    "Challenge",    "ChallengeResponse"};

// A colon counts as a name character, so a prefixed name such as "ns:key" is scanned as one piece
// and split only in IsSecret.
bool IsNameChar(char c) {
    return c != '\0' && c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '/' && c != '>' && c != '=' &&
           c != '"' && c != '\'' && c != '<';
}

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

bool IsSecret(std::string_view qualifiedName) {
    const size_t colon = qualifiedName.rfind(':');
    // Only the part after the last colon is compared, so "ns:key" matches as "key". The match is
    // exact in case, which is why PIN and pin are both in the list.
    const std::string_view local = colon == std::string_view::npos ? qualifiedName : qualifiedName.substr(colon + 1);
    for (std::string_view s : kSecretNames)
        if (local == s)
            return true;
    return false;
}

// One forward pass that copies text between tags and hands each '<' to Tag. Whatever lies before
// pos_ has already been copied or replaced by the mask.
class Redactor {
  public:
    Redactor(std::string_view in, ZetString *out) : in_(in), out_(out) {}

    bool Run() {
        while (pos_ < in_.size()) {
            const size_t lt = in_.find('<', pos_);
            if (lt == std::string_view::npos)
                return Copy(in_.size());
            if (!Copy(lt))
                return false;
            if (!Tag())
                return false;
        }
        return ok_;
    }

  private:
    // Copies up to `end` and moves there.
    bool Copy(size_t end) {
        // An empty range appends nothing.
        if (end > pos_ && ZetStringAppendCStrLen(out_, in_.data() + pos_, end - pos_) == nullptr)
            ok_ = false;
        pos_ = end;
        return ok_;
    }
    bool Append(std::string_view text) {
        if (ZetStringAppendCStrLen(out_, text.data(), text.size()) == nullptr)
            ok_ = false;
        return ok_;
    }
    size_t NameEnd(size_t from) const {
        while (from < in_.size() && IsNameChar(in_[from]))
            ++from;
        return from;
    }

    // One tag starting at pos_ ('<'); a start tag of a secret element also
    // consumes its content up to the matching end tag.
    bool Tag() {
        size_t p = pos_ + 1;
        if (p < in_.size() && (in_[p] == '/' || in_[p] == '?' || in_[p] == '!')) {
            const size_t gt = in_.find('>', p);
            return Copy(gt == std::string_view::npos ? in_.size() : gt + 1);
        }
        const size_t nameEnd = NameEnd(p);
        // The prefix stays in the name because SecretContent looks for an end tag spelled the same
        // way.
        const std::string_view name = in_.substr(p, nameEnd - p);
        if (!Copy(nameEnd))
            return false;
        // Attributes.
        for (;;) {
            while (pos_ < in_.size() && IsSpace(in_[pos_]))
                if (!Copy(pos_ + 1))
                    return false;
            if (pos_ >= in_.size())
                return ok_;
            if (in_[pos_] == '>' || in_[pos_] == '/')
                break;
            const size_t attrEnd = NameEnd(pos_);
            // NameEnd did not move, so without stepping over one character this loop would never
            // end.
            if (attrEnd == pos_) { // stray character: keep it and go on
                if (!Copy(pos_ + 1))
                    return false;
                continue;
            }
            // Decided before Copy moves pos_ past the name.
            const bool secret = IsSecret(in_.substr(pos_, attrEnd - pos_));
            if (!Copy(attrEnd))
                return false;
            while (pos_ < in_.size() && (IsSpace(in_[pos_]) || in_[pos_] == '='))
                if (!Copy(pos_ + 1))
                    return false;
            if (pos_ >= in_.size() || (in_[pos_] != '"' && in_[pos_] != '\''))
                continue;
            const char quote = in_[pos_];
            const size_t close = in_.find(quote, pos_ + 1);
            if (!secret) {
                if (!Copy(close == std::string_view::npos ? in_.size() : close + 1))
                    return false;
                continue;
            }
            // The value is skipped, not copied, so the opening quote is written by hand and the
            // closing one is copied from the input: key="ab" becomes key="***".
            if (!Append(std::string_view(&quote, 1)) || !Append(kMask))
                return false;
            if (close == std::string_view::npos) {
                pos_ = in_.size();
                return ok_;
            }
            pos_ = close;
            if (!Copy(close + 1))
                return false;
        }
        // Read before Copy moves pos_ past the end of the tag.
        const bool empty = in_[pos_] == '/';
        const size_t gt = in_.find('>', pos_);
        if (!Copy(gt == std::string_view::npos ? in_.size() : gt + 1))
            return false;
        // A self-closed or cut tag has no content to mask. After any other element, Run goes on
        // with the text behind the tag.
        if (empty || gt == std::string_view::npos || !IsSecret(name))
            return ok_;
        return SecretContent(name);
    }

    // Replaces everything up to the end tag that closes `name` (same-named
    // elements nest) by the mask.
    bool SecretContent(std::string_view name) {
        // Written before the search, so empty content gets the mask too, and text without a
        // matching end tag already ends with it.
        if (!Append(kMask))
            return false;
        // Counts the start tag already copied. In <key>a<key>b</key>c</key> depth goes 1, 2, 1, 0,
        // and the output is <key>***</key>.
        int depth = 1;
        size_t p = pos_;
        while ((p = in_.find('<', p)) != std::string_view::npos) {
            const bool end = p + 1 < in_.size() && in_[p + 1] == '/';
            const size_t nameStart = p + (end ? 2 : 1);
            const size_t nameEnd = NameEnd(nameStart);
            const size_t gt = in_.find('>', nameEnd);
            if (gt == std::string_view::npos)
                break;
            if (in_.substr(nameStart, nameEnd - nameStart) == name) {
                if (end && --depth == 0) {
                    // Stops at the '<' of the end tag, which the next call of Tag then copies.
                    pos_ = p;
                    return ok_;
                }
                // A self-closed element of the same name has no end tag, so it must not raise the
                // depth.
                if (!end && in_[gt - 1] != '/')
                    ++depth;
            }
            p = gt + 1;
        }
        // No matching end tag was found: the rest is dropped, since it may all belong to the
        // secret.
        pos_ = in_.size();
        return ok_;
    }

    // A view of the caller's text, which must stay valid while Run works.
    std::string_view in_;
    ZetString *out_;
    size_t pos_ = 0;
    // Once false it stays false, so a failed append ends the run.
    bool ok_ = true;
};

} // namespace

// Appends to output without clearing it. After a failure, output keeps what was written up to
// then.
ZetBool ZetXmlRedactSecrets(const char *text, ZetSizeT length, ZetString *output) {
    if (text == nullptr || output == nullptr)
        return ZET_FALSE;
    return Redactor(std::string_view(text, length), output).Run() ? ZET_TRUE : ZET_FALSE;
}
