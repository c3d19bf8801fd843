// Owns a FIBITMAP for the conversion code.
#pragma once

#include <FreeImage.h>

#include <utility>

namespace NImageHost {

class CBitmap {
 public:
  explicit CBitmap(FIBITMAP* bitmap = nullptr) : m_bitmap(bitmap) {}
  CBitmap(CBitmap&& other) noexcept : m_bitmap(std::exchange(other.m_bitmap, nullptr)) {}
  CBitmap& operator=(CBitmap&& other) noexcept {
    if (this != &other) {
      Reset(std::exchange(other.m_bitmap, nullptr));
    }
    return *this;
  }
  CBitmap(const CBitmap&) = delete;
  CBitmap& operator=(const CBitmap&) = delete;
  ~CBitmap() { Reset(nullptr); }

  FIBITMAP* Get() const { return m_bitmap; }
  explicit operator bool() const { return m_bitmap != nullptr; }
  // Takes bitmap, unloading the one held; a no-op if it is the same one.
  void Reset(FIBITMAP* bitmap) {
    if (m_bitmap != nullptr && m_bitmap != bitmap) {
      FreeImage_Unload(m_bitmap);
    }
    m_bitmap = bitmap;
  }

 private:
  FIBITMAP* m_bitmap;
};

}  // namespace NImageHost
