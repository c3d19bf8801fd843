// Owners of COM and OLE Automation resources: a COM interface pointer, a BSTR
// and a VARIANT. Each releases what it holds when it goes, on every path.
// Move-only; not thread-safe.
#pragma once

#include <oleauto.h>
#include <unknwn.h>

#include <utility>

#include "platform/types.h"
#include "settings/out_of_memory.h"

namespace NQuarvo::NMsxml {

// Holds one reference to a COM object.
template <class T>
class CComPtr {
 public:
  CComPtr() = default;
  CComPtr(CComPtr&& other) noexcept : m_pointer(std::exchange(other.m_pointer, nullptr)) {}
  CComPtr& operator=(CComPtr&& other) noexcept {
    if (this != &other) {
      Reset();
      m_pointer = std::exchange(other.m_pointer, nullptr);
    }
    return *this;
  }
  CComPtr(const CComPtr&) = delete;
  CComPtr& operator=(const CComPtr&) = delete;
  ~CComPtr() { Reset(); }

  T* Get() const { return m_pointer; }
  T* operator->() const { return m_pointer; }
  explicit operator bool() const { return m_pointer != nullptr; }

  // Gives up the reference without releasing it.
  T* Detach() { return std::exchange(m_pointer, nullptr); }

  // For a call that hands out a new reference; drops the one held before.
  T** Put() {
    Reset();
    return &m_pointer;
  }

  void Reset() {
    if (m_pointer != nullptr) {
      std::exchange(m_pointer, nullptr)->Release();
    }
  }

 private:
  T* m_pointer = nullptr;
};

// Owns a BSTR. A null BSTR is the empty string.
class CBstr {
 public:
  CBstr() = default;
  CBstr(CBstr&& other) noexcept : m_string(std::exchange(other.m_string, nullptr)) {}
  CBstr& operator=(CBstr&& other) noexcept {
    if (this != &other) {
      Reset();
      m_string = std::exchange(other.m_string, nullptr);
    }
    return *this;
  }
  CBstr(const CBstr&) = delete;
  CBstr& operator=(const CBstr&) = delete;
  ~CBstr() { Reset(); }

  // A new BSTR holding the zero-terminated text; raises COutOfMemoryError
  // when none can be made.
  static CBstr Make(const WCHAR* text) {
    CBstr made;
    made.m_string = SysAllocString(text);
    if (made.m_string == nullptr) {
      ThrowOutOfMemory();
    }
    return made;
  }

  BSTR Get() const { return m_string; }
  // Gives up ownership.
  BSTR Detach() { return std::exchange(m_string, nullptr); }
  UINT Length() const { return SysStringLen(m_string); }

  // For a call that hands out a new BSTR; frees the one held before.
  BSTR* Put() {
    Reset();
    return &m_string;
  }

  void Reset() { SysFreeString(std::exchange(m_string, nullptr)); }

 private:
  BSTR m_string = nullptr;
};

// Owns a VARIANT and whatever it holds.
class CVariant {
 public:
  CVariant() { VariantInit(&m_variant); }
  CVariant(const CVariant&) = delete;
  CVariant& operator=(const CVariant&) = delete;
  ~CVariant() { VariantClear(&m_variant); }

  // A VT_BSTR variant holding a copy of the zero-terminated text; raises
  // COutOfMemoryError when the copy cannot be made.
  static void MakeString(const WCHAR* text, CVariant* variant) {
    CBstr string = CBstr::Make(text);
    VariantClear(&variant->m_variant);
    V_VT(&variant->m_variant) = VT_BSTR;
    V_BSTR(&variant->m_variant) = string.Detach();
  }

  const VARIANT& Get() const { return m_variant; }

 private:
  VARIANT m_variant;
};

}  // namespace NQuarvo::NMsxml
