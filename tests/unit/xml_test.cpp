// XML documents: the fields of a body, what is refused, the error texts.
#include "platform/xml/xml.hpp"

#include <gtest/gtest.h>

namespace xml = platform::xml;

namespace {

using Fields = std::vector<std::pair<std::string, std::string>>;

// Puts `depth` nested e elements inside a root r, with a single x at the centre. The root is not
// counted, so Nested(64) is 65 elements deep.
std::string Nested(int depth) {
    std::string s = "<r>";
    for (int i = 0; i < depth; ++i) s += "<e>";
    s += "x";
    for (int i = 0; i < depth; ++i) s += "</e>";
    return s + "</r>";
}

// The root's own text ("skipped" in the second case) yields no field, an empty child yields an
// empty text, and a repeated name stays as two entries, which is why Fields is a list of pairs and
// not a map.
TEST(Xml, RootChildrenInOrderWithTheirText) {
    struct Case {
        std::string doc;
        Fields fields;
    };
    const Case cases[] = {
        {"<a/>", {}},
        {"<?xml version='1.0'?>\n<!-- c --><a x='1'>skipped<b>1</b> <c/><b>2</b><?pi x?></a>\n",
         {{"b", "1"}, {"c", ""}, {"b", "2"}}},
        // Nested elements add their text; references and CDATA are decoded.
        {"<a><b>x<i>y</i><j><k>z</k></j></b></a>", {{"b", "xyz"}}},
        {"<a><b>&lt;&gt;&amp;&quot;&apos;&#233;&#x1F600;<![CDATA[<&>]]></b></a>",
         {{"b", "<>&\"'\xC3\xA9\xF0\x9F\x98\x80<&>"}}},
        {"<a><b>x\r\ny</b></a>", {{"b", "x\ny"}}},
        {"<?xml version='1.0' encoding='ISO-8859-1'?><a><b>\xE9</b></a>", {{"b", "\xC3\xA9"}}},
        {Nested(64), {{"e", "x"}}},
    };
    for (const auto& c : cases) {
        Fields got;
        EXPECT_FALSE(xml::RootChildren(c.doc, got)) << c.doc;
        EXPECT_EQ(got, c.fields) << c.doc;
    }
}

// Offsets count bytes from 0, and their place depends on the failure: the end of the input for a
// cut-off document, the name inside a mismatched closing tag (byte 9, though the tag starts at 7),
// the ampersand of an unknown entity. Nested(65) fails at 3 + 64 * 3 = 195, the start of the 65th
// e element.
TEST(Xml, FailuresNameTheByteOffset) {
    struct Case {
        std::string doc, error;
    };
    const Case cases[] = {
        {"", "on offset 0: unexpected EOF"},
        {"<a><b>x", "on offset 7: unexpected EOF"},
        {"<a><b>x</a>", "on offset 9: element <b> closed by </a>"},
        {"<a>&bogus;</a>", "on offset 3: invalid character entity &bogus;"},
        {"<a>&#0;</a>", "on offset 3: invalid character entity &#0;"},
        {"<a></a><b/>", "on offset 7: unexpected content after the root element"},
        {"<a>x & y</a>", "on offset 6: not well-formed (invalid token)"},
        {"<a>\xFF</a>", "on offset 3: not well-formed (invalid token)"},
        // No document type: no entities of the document's own, nothing external.
        {"<!DOCTYPE a><a/>", "on offset 0: document type declarations are not accepted"},
        {"<?xml version='1.0'?><!DOCTYPE a [<!ENTITY b \"&c;&c;\"><!ENTITY c \"cc\">]><a>&b;</a>",
         "on offset 21: document type declarations are not accepted"},
        {"<!DOCTYPE a SYSTEM \"file:///etc/passwd\"><a>&x;</a>",
         "on offset 0: document type declarations are not accepted"},
        {Nested(65), "on offset 195: elements nested too deeply"},
    };
    for (const auto& c : cases) {
        Fields got;
        const platform::Err e = xml::RootChildren(c.doc, got);
        EXPECT_EQ(e.Text(), "XML syntax error " + c.error) << c.doc;
    }
}

// The reply breaks off inside Message, yet the Code that closed earlier is still found, with the
// blanks around it trimmed. An element without its end tag gives an empty text.
TEST(Xml, FirstTextOfAnElementEndedBeforeAnyError) {
    const std::string reply = "<Error><Code> NoSuchKey </Code><Resource><Code>inner</Code></Resource><Message>a";
    EXPECT_EQ(xml::FirstText(reply, "Code"), "NoSuchKey");
    EXPECT_EQ(xml::FirstText(reply, "Message"), "");
    EXPECT_EQ(xml::FirstText("<!DOCTYPE e><e><Code>x</Code></e>", "Code"), "");
}

}  // namespace
