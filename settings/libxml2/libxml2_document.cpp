// The XML component of the native build: libxml2.
//
// A file is read through a stream of our own, so its path is never taken for
// a URI; no network access, no external DTD and no external entities are
// loaded, and the parser reports nothing. libxml2 reads UTF-8 and UTF-16 by
// their byte-order mark or XML declaration.
#include <libxml/parser.h>
#include <libxml/tree.h>

#include <cstdio>
#include <memory>

#include "settings/libxml2/utf_conversion.h"
#include "settings/out_of_memory.h"
#include "settings/xml_document.h"

namespace NQuarvo {

namespace {

struct CFreeXmlDoc {
  void operator()(xmlDoc* document) const { xmlFreeDoc(document); }
};
using XmlDocHandle = std::unique_ptr<xmlDoc, CFreeXmlDoc>;

struct CFreeXmlChars {
  void operator()(xmlChar* text) const { xmlFree(text); }
};
using XmlCharsHandle = std::unique_ptr<xmlChar, CFreeXmlChars>;

struct CFreeParser {
  void operator()(xmlParserCtxt* parser) const { xmlFreeParserCtxt(parser); }
};
using ParserHandle = std::unique_ptr<xmlParserCtxt, CFreeParser>;

struct CCloseFile {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using FileHandle = std::unique_ptr<std::FILE, CCloseFile>;

constexpr int kParseOptions = XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING;

int ReadFromFile(void* context, char* buffer, int length) {
  auto* file = static_cast<std::FILE*>(context);
  const std::size_t read = std::fread(buffer, 1, static_cast<std::size_t>(length), file);
  if (read == 0 && std::ferror(file)) {
    return -1;
  }
  return static_cast<int>(read);
}

bool NameIs(const xmlChar* name, const char* utf8) {
  return xmlStrEqual(name, reinterpret_cast<const xmlChar*>(utf8)) != 0;
}

class CLibxml2Text : public IXmlText {
 public:
  CLibxml2Text(std::unique_ptr<WCHAR[]> units, std::size_t length)
      : m_units(std::move(units)), m_length(length) {}

  const WCHAR* Units() const override { return m_units.get(); }
  std::size_t Length() const override { return m_length; }

  HRESULT Equals(const WCHAR* word, bool* equal) const override {
    std::size_t i = 0;
    while (i < m_length && word[i] != 0 && m_units[i] == word[i]) {
      ++i;
    }
    *equal = i == m_length && word[i] == 0;
    return S_OK;
  }

 private:
  std::unique_ptr<WCHAR[]> m_units;
  std::size_t m_length;
};

// The text libxml2 made, as 16-bit text; E_OUTOFMEMORY when libxml2 could
// not make it.
HRESULT MakeText(XmlCharsHandle content, XmlTextPtr* text) {
  if (!content) {
    return E_OUTOFMEMORY;
  }
  std::size_t length = 0;
  std::unique_ptr<WCHAR[]> units =
      NLibxml2::ToUtf16(reinterpret_cast<const char*>(content.get()), &length);
  *text = MakeOwned<CLibxml2Text>(std::move(units), length);
  return S_OK;
}

// A name as written in the file, prefix and all, as a plain name query
// matches it: an element in a default namespace answers to its bare name, a
// prefixed one does not.
template <class Node>  // xmlNode or xmlAttr
bool HasQualifiedName(const Node* node, const char* utf8) {
  return (node->ns == nullptr || node->ns->prefix == nullptr) && NameIs(node->name, utf8);
}

// An element of a document that outlives it.
class CLibxml2Element : public IXmlElement {
 public:
  explicit CLibxml2Element(xmlNode* node) : m_node(node) {}

  HRESULT ChildElement(const WCHAR* name, XmlElementPtr* child) const override {
    child->reset();
    const std::unique_ptr<char[]> utf8 = NLibxml2::ToUtf8(name);
    if (!utf8) {
      return S_FALSE;
    }
    for (xmlNode* node = m_node->children; node != nullptr; node = node->next) {
      if (node->type == XML_ELEMENT_NODE && HasQualifiedName(node, utf8.get())) {
        *child = MakeOwned<CLibxml2Element>(node);
        return S_OK;
      }
    }
    return S_FALSE;
  }

  HRESULT Text(XmlTextPtr* text) const override {
    text->reset();
    return MakeText(XmlCharsHandle(xmlNodeGetContent(m_node)), text);
  }

  HRESULT Attribute(const WCHAR* name, XmlTextPtr* value) const override {
    value->reset();
    const std::unique_ptr<char[]> utf8 = NLibxml2::ToUtf8(name);
    if (!utf8) {
      return S_FALSE;
    }
    for (xmlAttr* attribute = m_node->properties; attribute != nullptr;
         attribute = attribute->next) {
      if (HasQualifiedName(attribute, utf8.get())) {
        return MakeText(XmlCharsHandle(xmlNodeGetContent(reinterpret_cast<xmlNode*>(attribute))),
                        value);
      }
    }
    return S_FALSE;
  }

 private:
  xmlNode* m_node;
};

class CLibxml2Document : public IXmlDocument {
 public:
  HRESULT Load(const WCHAR* path, bool* loaded) override {
    m_document.reset();
    *loaded = false;
    const std::unique_ptr<char[]> utf8 = NLibxml2::ToUtf8(path);
    if (!utf8) {
      return S_FALSE;
    }
    const FileHandle file(std::fopen(utf8.get(), "rb"));
    if (!file) {
      return S_FALSE;
    }
    const ParserHandle parser(xmlNewParserCtxt());
    if (!parser) {
      return E_OUTOFMEMORY;
    }
    m_document.reset(xmlCtxtReadIO(parser.get(), ReadFromFile, nullptr, file.get(), nullptr,
                                   nullptr, kParseOptions));
    // Out of memory, libxml2 stops parsing but may still hand back the
    // document read so far, its last text lost, as if it were complete: a
    // budget of "64" could read as empty, that is 0. Such a document is not
    // the file; it is the component's failure.
    if (parser->errNo == XML_ERR_NO_MEMORY) {
      m_document.reset();
      return E_OUTOFMEMORY;
    }
    if (!m_document) {
      return S_FALSE;
    }
    *loaded = true;
    return S_OK;
  }

  HRESULT DocumentElement(XmlElementPtr* element) const override {
    element->reset();
    if (!m_document) {
      return S_FALSE;
    }
    xmlNode* root = xmlDocGetRootElement(m_document.get());
    if (root == nullptr) {
      return S_FALSE;
    }
    *element = MakeOwned<CLibxml2Element>(root);
    return S_OK;
  }

 private:
  XmlDocHandle m_document;
};

class CLibxml2Component : public IXmlComponent {
 public:
  HRESULT CreateDocument(XmlDocumentPtr* document) const override {
    xmlInitParser();
    *document = MakeOwned<CLibxml2Document>();
    return S_OK;
  }
};

}  // namespace

const IXmlComponent& SystemXmlComponent() {
  static const CLibxml2Component component;
  return component;
}

}  // namespace NQuarvo
