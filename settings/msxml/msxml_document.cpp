// The XML component of the Windows build: the MSXML document object model
// through COM.
//
// The calls are exactly those the settings file has always been read with:
// the version-independent DOM document class, load from a VT_BSTR path, the
// document element, selectSingleNode with the bare name, text, the
// attribute node's text, and VarBstrCmp in the user's locale with no flags.
// COM is never initialised here: the host initialises it on the thread that
// calls Loaded, and without it creating the document fails.
#include "platform/types.h"
// <windows.h> (from types.h) comes first: the COM headers build on it.
#include <msxml.h>
#include <objbase.h>

#include "settings/msxml/com_types.h"
#include "settings/out_of_memory.h"
#include "settings/xml_document.h"

namespace NQuarvo {

namespace {

using NMsxml::CBstr;
using NMsxml::CComPtr;
using NMsxml::CVariant;

// DOMDocument, version-independent.
constexpr CLSID kDomDocumentClass = {
    0xF6D90F11, 0x9C73, 0x11D3, {0xB3, 0x2E, 0x00, 0xC0, 0x4F, 0x99, 0x0B, 0xB4}};
constexpr IID kXmlDomDocumentInterface = {
    0x2933BF81, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};
constexpr IID kXmlDomElementInterface = {
    0x2933BF86, 0x7B36, 0x11D2, {0xB2, 0x0E, 0x00, 0xC0, 0x4F, 0x98, 0x3E, 0x60}};

class CMsxmlText : public IXmlText {
 public:
  explicit CMsxmlText(CBstr text) : m_text(std::move(text)) {}

  const WCHAR* Units() const override { return m_text.Get(); }
  std::size_t Length() const override { return m_text.Length(); }

  HRESULT Equals(const WCHAR* word, bool* equal) const override {
    const CBstr other = CBstr::Make(word);
    const HRESULT result = VarBstrCmp(m_text.Get(), other.Get(), LOCALE_USER_DEFAULT, 0);
    if (FAILED(result)) {
      return result;
    }
    *equal = result == VARCMP_EQ;
    return S_OK;
  }

 private:
  CBstr m_text;
};

// The text of a node as a new string.
HRESULT NodeText(IXMLDOMNode* node, XmlTextPtr* text) {
  CBstr value;
  const HRESULT status = node->get_text(value.Put());
  if (FAILED(status)) {
    return status;
  }
  *text = MakeOwned<CMsxmlText>(std::move(value));
  return S_OK;
}

class CMsxmlElement : public IXmlElement {
 public:
  explicit CMsxmlElement(CComPtr<IXMLDOMNode> node) : m_node(std::move(node)) {}

  HRESULT ChildElement(const WCHAR* name, XmlElementPtr* child) const override {
    child->reset();
    const CBstr query = CBstr::Make(name);
    CComPtr<IXMLDOMNode> node;
    const HRESULT status = m_node->selectSingleNode(query.Get(), node.Put());
    if (FAILED(status)) {
      return status;
    }
    if (!node) {
      return S_FALSE;
    }
    *child = MakeOwned<CMsxmlElement>(std::move(node));
    return S_OK;
  }

  HRESULT Text(XmlTextPtr* text) const override {
    text->reset();
    return NodeText(m_node.Get(), text);
  }

  HRESULT Attribute(const WCHAR* name, XmlTextPtr* value) const override {
    value->reset();
    CComPtr<IXMLDOMElement> element;
    HRESULT status =
        m_node->QueryInterface(kXmlDomElementInterface, reinterpret_cast<void**>(element.Put()));
    if (FAILED(status)) {
      return status;
    }
    const CBstr attributeName = CBstr::Make(name);
    CComPtr<IXMLDOMAttribute> attribute;
    status = element->getAttributeNode(attributeName.Get(), attribute.Put());
    if (FAILED(status)) {
      return status;
    }
    if (!attribute) {
      return S_FALSE;
    }
    return NodeText(attribute.Get(), value);
  }

 private:
  CComPtr<IXMLDOMNode> m_node;
};

class CMsxmlDocument : public IXmlDocument {
 public:
  explicit CMsxmlDocument(CComPtr<IXMLDOMDocument> document) : m_document(std::move(document)) {}

  HRESULT Load(const WCHAR* path, bool* loaded) override {
    *loaded = false;
    CVariant source;
    CVariant::MakeString(path, &source);
    VARIANT_BOOL success = VARIANT_FALSE;
    const HRESULT status = m_document->load(source.Get(), &success);
    if (FAILED(status)) {
      return status;
    }
    *loaded = success != VARIANT_FALSE;
    return status;
  }

  HRESULT DocumentElement(XmlElementPtr* element) const override {
    element->reset();
    CComPtr<IXMLDOMElement> root;
    const HRESULT status = m_document->get_documentElement(root.Put());
    if (FAILED(status)) {
      return status;
    }
    if (!root) {
      return S_FALSE;
    }
    // An IXMLDOMElement is an IXMLDOMNode; the reference moves with it.
    CComPtr<IXMLDOMNode> node;
    *node.Put() = root.Detach();
    *element = MakeOwned<CMsxmlElement>(std::move(node));
    return S_OK;
  }

 private:
  CComPtr<IXMLDOMDocument> m_document;
};

class CMsxmlComponent : public IXmlComponent {
 public:
  HRESULT CreateDocument(XmlDocumentPtr* document) const override {
    CComPtr<IXMLDOMDocument> created;
    const HRESULT status =
        CoCreateInstance(kDomDocumentClass, nullptr, CLSCTX_ALL, kXmlDomDocumentInterface,
                         reinterpret_cast<void**>(created.Put()));
    if (FAILED(status)) {
      return status;
    }
    *document = MakeOwned<CMsxmlDocument>(std::move(created));
    return S_OK;
  }
};

}  // namespace

const IXmlComponent& SystemXmlComponent() {
  static const CMsxmlComponent component;
  return component;
}

}  // namespace NQuarvo
