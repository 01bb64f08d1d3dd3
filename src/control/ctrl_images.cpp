// CTessaronCtrl: the image members, gray conversion and the exports (BMP, JPEG, clipboard).
#include <memory>

#include "control/ctrl_impl.h"
#include "image/image_table.h"
#include "tessaron/host_services.h"
#include "tessaron/tessaron_ctrl.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

// Turns a handle into a borrowed pointer; the table owns the image, so nothing here deletes it.
// The result is null when the table has no image under that handle, and each caller below tests
// for that before it touches a member.
ImageClass* FindImage(LONG handle) { return ImageTable::instance().Find(handle); }

// A new image in the table; 0 when the size is refused (negative) or memory runs out.
LONG MakeImage(LONG width, LONG height, int32_t type) {
  auto image = std::make_unique<ImageClass>();
  // Init runs before Add, so a refused image never gets a handle: the unique_ptr frees it on this
  // return and the table stays as it was.
  if (!image->Init(width, height, type)) return 0;
  return ImageTable::instance().Add(std::move(image));
}

// True when the last four characters (or the whole name, when shorter) are exactly `ext`.
bool EndsWithExactly(const std::string& name, const std::string& ext) {
  // The sizes are unsigned, so this test has to come before the subtraction. For "a" and ".bmp", 1
  // - 4 would wrap to a huge position and compare would throw std::out_of_range. Strings of
  // different length are never equal, so a short name gives false.
  if (name.size() < ext.size()) return name == ext;
  return name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
}

}  // namespace

// The caller owns the returned handle and gives it back through ReleaseImageHandle. A failed
// creation returns 0 and is traced like a success, with 0 as the Adress.
LONG CTessaronCtrl::CreateColorImageHandle(LONG width, LONG height) {
  const LONG handle = MakeImage(width, height, IMAGE_COLOR);
  g_TraceIt.Write("Control - CreateColorImageHandle Width", width);
  g_TraceIt.Write("Control - CreateColorImageHandle Height", height);
  g_TraceIt.Write("Control - CreateColorImageHandle Adress", handle);
  return handle;
}

LONG CTessaronCtrl::CreateGrayImageHandle(LONG width, LONG height) {
  const LONG handle = MakeImage(width, height, IMAGE_GRAY);
  g_TraceIt.Write("Control - CreateGrayImageHandle Width", width);
  g_TraceIt.Write("Control - CreateGrayImageHandle Height", height);
  g_TraceIt.Write("Control - CreateGrayImageHandle Adress", handle);
  return handle;
}

// Allocates a new image on each call, sized by the control's current GetWidth and GetHeight. No
// frame is captured into it here, and every handle obtained this way needs its own release.
LONG CTessaronCtrl::GetColorImageHandle() {
  g_TraceIt.Write("Control - GetColorImageHandle");
  const LONG width = GetWidth();
  const LONG handle = MakeImage(width, GetHeight(), IMAGE_COLOR);
  g_TraceIt.Write("Control - GetColorImageHandle Width", width);
  g_TraceIt.Write("Control - GetColorImageHandle Adress", handle);
  return handle;
}

LONG CTessaronCtrl::GetGrayImageHandle() {
  g_TraceIt.Write("Control - GetGrayImageHandle");
  return MakeImage(GetWidth(), GetHeight(), IMAGE_GRAY);
}

void CTessaronCtrl::ReleaseImageHandle(LONG image) {
  g_TraceIt.Write("Control - ReleaseImageHandle");
  // 0 is what the creating methods return on failure, so a caller may release their result without
  // checking it first.
  if (image != 0) ImageTable::instance().Release(image);
}

// The address is that of the image's own pixels, not of a copy, so it must not be used once the
// image is gone. An unknown handle gives 0.
intptr_t CTessaronCtrl::GetDataPointer(LONG imagehandle) {
  g_TraceIt.Write("Control - GetDataPointer");
  const ImageClass* image = FindImage(imagehandle);
  return image ? reinterpret_cast<intptr_t>(image->m_pBits) : 0;
}

// Each out pointer may be null on its own, so a caller can ask for just one of the three values.
void CTessaronCtrl::GetImageInfo(LONG imagehandle, LONG* width, LONG* height, LONG* datasize) {
  g_TraceIt.Write("Control - GetImageInfo");
  const ImageClass* image = FindImage(imagehandle);
  // No image: 0 in all three places, as the single getters answer.
  if (width) *width = image ? image->m_nWidth : 0;
  if (height) *height = image ? image->m_nHeight : 0;
  if (datasize) *datasize = image ? image->m_nDataSize : 0;
}

LONG CTessaronCtrl::GetImageWidth(LONG imagehandle) {
  const ImageClass* image = FindImage(imagehandle);
  return image ? image->m_nWidth : 0;
}

LONG CTessaronCtrl::GetImageHeight(LONG imagehandle) {
  const ImageClass* image = FindImage(imagehandle);
  return image ? image->m_nHeight : 0;
}

LONG CTessaronCtrl::GetImageDataSize(LONG imagehandle) {
  const ImageClass* image = FindImage(imagehandle);
  return image ? image->m_nDataSize : 0;
}

// The two handles are not interchangeable: the first must be a color image and the second a gray
// one. A handle that is not found returns false without touching the error record, while two
// existing images of the wrong kinds, such as gray and gray, set control error 7.
VARIANT_BOOL CTessaronCtrl::ToGray(LONG colorimagehandle, LONG grayimagehandle) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - ToGray");
  ImageClass* color = FindImage(colorimagehandle);
  ImageClass* gray = FindImage(grayimagehandle);
  if (!color || !gray) return VARIANT_FALSE;
  if (color->IsColor() && gray->IsGray()) return color->ConvertToGray(gray) ? VARIANT_TRUE : VARIANT_FALSE;
  c.m_error.SetControlError(7);
  return VARIANT_FALSE;
}

// An empty name asks the user for a path through the host's save dialog. The initialized check
// comes before that, so an uninitialized control records error 10 and shows no dialog.
VARIANT_BOOL CTessaronCtrl::SaveBMP(LONG image, const std::string& name) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - SaveBMP");
  if (!c.m_initialized) {
    c.m_error.SetControlError(10);
    return VARIANT_FALSE;
  }
  g_TraceIt.Write("Control - SaveBMP", 1);
  std::string path = name;
  if (path.empty()) {
    FileDialogRequest request;
    request.save = true;
    request.filter = "Bitmap Files (*.bmp)|*.bmp|All Files (*.*)|*.*||";
    std::optional<std::string> chosen = c.host.fileDialog(request);
    if (!chosen) return VARIANT_TRUE;  // a cancelled dialog is no failure
    path = *chosen;
  }
  // The comparison is case sensitive: "shot" becomes "shot.bmp", "shot.bmp" stays, and "shot.BMP"
  // becomes "shot.BMP.bmp". A path chosen in the dialog goes through the same step.
  if (!EndsWithExactly(path, ".bmp")) path += ".bmp";
  g_TraceIt.Write("Control - SaveBMP", 2);
  const ImageClass* img = FindImage(image);
  if (!img) return VARIANT_FALSE;
  g_TraceIt.Write("Control - SaveBMP", 3);
  g_TraceIt.Write("Control - SaveBMP Adress", image);
  g_TraceIt.Write("Control - SaveBMP", 4);
  const BOOL result = img->SaveBMP(path);
  g_TraceIt.Write("Control - SaveBMP", 5);
  return result ? VARIANT_TRUE : VARIANT_FALSE;
}

// Follows the same path as SaveBMP with two differences a caller can notice: it does not ask
// whether the control is initialized, and a cancelled dialog returns false.
VARIANT_BOOL CTessaronCtrl::SaveJPEG(LONG imagehandle, LONG quality, const std::string& filename) {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - SaveJPG");
  g_TraceIt.Write("Control - SaveJPG", 1);
  std::string path = filename;
  if (path.empty()) {
    FileDialogRequest request;
    request.save = true;
    request.filter = "Jpeg Files (*.jpg)|*.jpg|All Files (*.*)|*.*||";
    std::optional<std::string> chosen = c.host.fileDialog(request);
    if (!chosen) return VARIANT_FALSE;
    path = *chosen;
  }
  // Only ".jpg" counts as the extension, so "a.jpeg" is written as "a.jpeg.jpg".
  if (!EndsWithExactly(path, ".jpg")) path += ".jpg";
  g_TraceIt.Write("Control - SaveJPG", 2);
  const ImageClass* img = FindImage(imagehandle);
  if (!img) return VARIANT_FALSE;
  g_TraceIt.Write("Control - SaveJPG", 3);
  g_TraceIt.Write("Control - SaveJPG Adress", imagehandle);
  g_TraceIt.Write("Control - SaveJPG", 4);
  const BOOL result = img->SaveJPEG(path, quality);
  g_TraceIt.Write("Control - SaveJPG", 5);
  return result ? VARIANT_TRUE : VARIANT_FALSE;
}

VARIANT_BOOL CTessaronCtrl::ToClipboard(LONG imagehandle) {
  const ImageClass* img = FindImage(imagehandle);
  if (!img) return VARIANT_FALSE;
  return img->CopyToClipboard() ? VARIANT_TRUE : VARIANT_FALSE;
}

// Needs no image handle, because the capture engine copies its own frame. Mode 0 is the one in
// which m_vfw delivers the frames, so any other mode returns false before the engine is asked.
VARIANT_BOOL CTessaronCtrl::CaptureToClipboard() {
  Impl& c = *m_impl;
  if (c.m_mode != 0) return VARIANT_FALSE;
  return c.m_vfw.CopyFrameToClipboard() ? VARIANT_TRUE : VARIANT_FALSE;
}

}  // namespace tessaron
