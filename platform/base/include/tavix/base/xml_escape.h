// Escaping text for XML. Every form replaces '<', '>' and '&'; the output
// formats of the tree differ in what else they replace, so each caller names
// its set: character data (kXmlText), attribute values in double quotes
// (kXmlAttr), both quote kinds (kXmlQuotes), and fixed-width record fields
// that drop the control bytes XML 1.0 forbids (kXmlRecord).
#ifndef TAVIX_BASE_XML_ESCAPE_H
#define TAVIX_BASE_XML_ESCAPE_H

#include <string>
#include <string_view>

namespace tavix::base {

// What is replaced besides '<', '>' and '&'.
struct XmlEscapeSet {
  bool quot = false;          // '"' as "&quot;"
  bool apos = false;          // '\'' as "&apos;"
  bool drop_controls = false; // bytes below 0x20 other than '\n' and '\t' left out
};

inline constexpr XmlEscapeSet kXmlText{};
inline constexpr XmlEscapeSet kXmlAttr{.quot = true};
inline constexpr XmlEscapeSet kXmlQuotes{.quot = true, .apos = true};
inline constexpr XmlEscapeSet kXmlRecord{.drop_controls = true};

// Appends in, escaped by set, to out.
inline void xml_escape_append(std::string &out, std::string_view in, XmlEscapeSet set = kXmlText) {
  for (char c : in) {
    switch (c) {
    case '<':
      out += "&lt;";
      break;
    case '>':
      out += "&gt;";
      break;
    case '&':
      out += "&amp;";
      break;
    case '"':
      out += set.quot ? "&quot;" : "\"";
      break;
    case '\'':
      out += set.apos ? "&apos;" : "'";
      break;
    default:
      if (set.drop_controls && static_cast<unsigned char>(c) < 0x20 && c != '\n' && c != '\t')
        break;
      out += c;
    }
  }
}

// in escaped by set.
inline std::string xml_escape(std::string_view in, XmlEscapeSet set = kXmlText) {
  std::string out;
  out.reserve(in.size());
  xml_escape_append(out, in, set);
  return out;
}

} // namespace tavix::base

#endif
