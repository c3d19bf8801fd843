// The small XML document model that the settings reader is written against.
//
// It offers exactly what the reader needs of an XML component: make a
// document, load a file into it, take the document element, find a direct
// child element by name, take an element's text content, find an attribute by
// name, and compare a string exactly. Each build links one backend
// (settings/msxml on Windows, settings/libxml2 elsewhere); tests substitute
// fakes.
//
// Results: a status the caller must look at. Non-negative is success; S_FALSE
// with a null result means "not there". A negative status is the component's
// own error code, passed on unchanged. Out of memory in the backend's own
// making (its wrappers, the strings it builds from the caller's text) raises
// COutOfMemoryError instead.
//
// Ownership: every result is owned by the caller through a unique pointer and
// released on every path. An element or text must not outlive the document it
// came from. Not thread-safe: one document is used by one thread.
#pragma once

#include <cstddef>
#include <memory>

#include "platform/types.h"

namespace NQuarvo {

constexpr bool Failed(HRESULT status) {
  return status < 0;
}

// Text the component made: an attribute's value or an element's content.
class IXmlText {
 public:
  virtual ~IXmlText() = default;

  // The 16-bit code units, valid while this object lives. No terminator is
  // promised; Length() counts the units.
  virtual const WCHAR* Units() const = 0;
  virtual std::size_t Length() const = 0;

  // Sets *equal to whether this text equals the zero-terminated word, letter
  // case included.
  virtual HRESULT Equals(const WCHAR* word, bool* equal) const = 0;
};
using XmlTextPtr = std::unique_ptr<IXmlText>;

class IXmlElement;
using XmlElementPtr = std::unique_ptr<IXmlElement>;

class IXmlElement {
 public:
  virtual ~IXmlElement() = default;

  // The first direct child element, in document order, whose name is name.
  // S_FALSE and null when there is none.
  virtual HRESULT ChildElement(const WCHAR* name, XmlElementPtr* child) const = 0;

  // All character data inside the element, concatenated.
  virtual HRESULT Text(XmlTextPtr* text) const = 0;

  // The value of the element's attribute named name. S_FALSE and null when
  // the element has no such attribute.
  virtual HRESULT Attribute(const WCHAR* name, XmlTextPtr* value) const = 0;
};

class IXmlDocument {
 public:
  virtual ~IXmlDocument() = default;

  // Parses the whole file at path (zero-terminated). A file that is missing,
  // unreadable or not well-formed sets *loaded to false and returns S_FALSE.
  virtual HRESULT Load(const WCHAR* path, bool* loaded) = 0;

  // The root element of the loaded document; S_FALSE and null when none.
  virtual HRESULT DocumentElement(XmlElementPtr* element) const = 0;
};
using XmlDocumentPtr = std::unique_ptr<IXmlDocument>;

// Makes fresh, empty documents.
class IXmlComponent {
 public:
  // On success *document is a new document; otherwise the component's code.
  virtual HRESULT CreateDocument(XmlDocumentPtr* document) const = 0;

 protected:
  ~IXmlComponent() = default;
};

// The component of this build's backend. Stateless; lives for the process.
const IXmlComponent& SystemXmlComponent();

}  // namespace NQuarvo
