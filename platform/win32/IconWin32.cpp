/*
 * Gets an icon of a wanted size out of a module's resources. The system's loader is asked first;
 * if it returns nothing, the icon group is searched by hand for the best image, and its bytes go
 * on only if they carry the PNG signature. WIC then decodes, scales and converts them to 32-bit
 * pixels, which are copied into a bitmap that becomes the icon. A failure on this second path ends
 * in a null handle.
 */
#include "platform/win32/IconWin32.h"

#include <wincodec.h>

#include <cstring>
#include <vector>

namespace fw::platform::win32 {
namespace {

// Releases a COM object at the end of the scope.
template <class T>
struct Com {
  T* p = nullptr;
  ~Com() {
    if (p != nullptr) p->Release();
  }
  // Lets a wrapper be passed straight as an out parameter. The old pointer is overwritten without
  // a Release, so each one is filled only once.
  T** operator&() { return &p; }
  T* operator->() const { return p; }
};

// A PNG image as an icon of size x size pixels, with its alpha channel.
HICON IconFromPng(const BYTE* png, DWORD length, int size) {
  // Fails if the thread already has another apartment model, but COM is usable then, so work
  // continues. Only a successful call, S_FALSE included, is paired with CoUninitialize below.
  const HRESULT init = ::CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
  HICON icon = nullptr;
  {
    // The inner scope releases these interfaces before CoUninitialize runs.
    Com<IWICImagingFactory> factory;
    Com<IWICStream> stream;
    Com<IWICBitmapDecoder> decoder;
    Com<IWICBitmapFrameDecode> frame;
    Com<IWICBitmapScaler> scaler;
    Com<IWICFormatConverter> converter;
    const auto width = static_cast<UINT>(size);
    std::vector<BYTE> pixels(static_cast<std::size_t>(width) * width * 4);
    // Each step uses what earlier ones made, so && stops at the first failure and leaves the icon
    // null.
    if (SUCCEEDED(::CoCreateInstance(CLSID_WICImagingFactory, nullptr, CLSCTX_INPROC_SERVER,
                                     IID_IWICImagingFactory,
                                     reinterpret_cast<void**>(&factory.p))) &&
        SUCCEEDED(factory->CreateStream(&stream)) &&
        SUCCEEDED(stream->InitializeFromMemory(const_cast<BYTE*>(png), length)) &&
        SUCCEEDED(factory->CreateDecoderFromStream(stream.p, nullptr,
                                                   WICDecodeMetadataCacheOnDemand, &decoder)) &&
        SUCCEEDED(decoder->GetFrame(0, &frame)) &&
        SUCCEEDED(factory->CreateBitmapScaler(&scaler)) &&
        SUCCEEDED(scaler->Initialize(frame.p, width, width, WICBitmapInterpolationModeFant)) &&
        SUCCEEDED(factory->CreateFormatConverter(&converter)) &&
        SUCCEEDED(converter->Initialize(scaler.p, GUID_WICPixelFormat32bppBGRA,
                                        WICBitmapDitherTypeNone, nullptr, 0,
                                        WICBitmapPaletteTypeCustom)) &&
        SUCCEEDED(converter->CopyPixels(nullptr, width * 4, static_cast<UINT>(pixels.size()),
                                        pixels.data()))) {
      BITMAPV5HEADER header{};
      header.bV5Size = sizeof header;
      header.bV5Width = size;
      header.bV5Height = -size;  // top-down, as WIC gives the rows
      header.bV5Planes = 1;
      header.bV5BitCount = 32;
      header.bV5Compression = BI_BITFIELDS;
      // The masks apply to little-endian DWORDs: BGRA bytes 10 20 30 FF read as 0xFF302010, so red
      // is 0x30.
      header.bV5RedMask = 0x00FF0000;
      header.bV5GreenMask = 0x0000FF00;
      header.bV5BlueMask = 0x000000FF;
      header.bV5AlphaMask = 0xFF000000;
      void* bits = nullptr;
      HDC screen = ::GetDC(nullptr);
      HBITMAP color = ::CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header),
                                         DIB_RGB_COLORS, &bits, nullptr, 0);
      ::ReleaseDC(nullptr, screen);
      // The alpha channel decides; the mask only has to be there.
      HBITMAP mask = ::CreateBitmap(size, size, 1, 1, nullptr);
      if (color != nullptr && mask != nullptr) {
        // One copy is enough, as 32-bit rows need no padding: at size 16, both sides hold 16 * 16
        // * 4 = 1024 bytes.
        std::memcpy(bits, pixels.data(), pixels.size());
        ICONINFO info{TRUE, 0, 0, mask, color};
        icon = ::CreateIconIndirect(&info);
      }
      // CreateIconIndirect copies both bitmaps, so they are deleted whether or not it succeeded.
      if (color != nullptr) ::DeleteObject(color);
      if (mask != nullptr) ::DeleteObject(mask);
    }
  }
  if (SUCCEEDED(init)) ::CoUninitialize();
  return icon;
}

}  // namespace

HICON LoadIconAtSize(HMODULE module, int id, int size) {
  // With LR_SHARED the system owns this handle, so it must not be destroyed.
  if (HANDLE shared = ::LoadImageW(module, MAKEINTRESOURCEW(id), IMAGE_ICON, size, size,
                                   LR_DEFAULTCOLOR | LR_SHARED)) {
    return static_cast<HICON>(shared);
  }
  // The image of the group that fits the size best, decoded by hand.
  HRSRC group = ::FindResourceW(module, MAKEINTRESOURCEW(id), MAKEINTRESOURCEW(14));
  HGLOBAL groupData = group != nullptr ? ::LoadResource(module, group) : nullptr;
  auto* directory = groupData != nullptr ? static_cast<BYTE*>(::LockResource(groupData)) : nullptr;
  if (directory == nullptr) return nullptr;
  const int image = ::LookupIconIdFromDirectoryEx(directory, TRUE, size, size, LR_DEFAULTCOLOR);
  HRSRC found =
      image != 0 ? ::FindResourceW(module, MAKEINTRESOURCEW(image), MAKEINTRESOURCEW(3)) : nullptr;
  HGLOBAL data = found != nullptr ? ::LoadResource(module, found) : nullptr;
  const auto* bytes = data != nullptr ? static_cast<const BYTE*>(::LockResource(data)) : nullptr;
  const DWORD length = found != nullptr ? ::SizeofResource(module, found) : 0;
  static constexpr BYTE kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  // The length is tested first so that memcmp never reads past a short resource.
  if (bytes == nullptr || length < sizeof kPng || std::memcmp(bytes, kPng, sizeof kPng) != 0) {
    return nullptr;
  }
  return IconFromPng(bytes, length, size);
}

}  // namespace fw::platform::win32
