// CTessaronCtrl: picture objects (ToPicture and the Picture property).
#include "control/ctrl_impl.h"
#include "image/image_table.h"
#include "image/picture.h"
#include "tessaron/host_services.h"
#include "tessaron/tessaron_ctrl.h"
#include "trace/trace_it.h"

namespace tessaron {

namespace {

// Drops the previous picture: the control's reference goes and its bitmap is deleted, so a picture the
// host still holds becomes empty.
void DropPicture(CTessaronCtrl::Impl& c) {
  if (c.m_picture->picture) c.m_picture->picture.dropBitmap();
  c.m_picture->picture = Picture();
  c.m_pictureDesc.hbitmap.reset();
}

Picture MakePicture(CTessaronCtrl::Impl& c, const ImageClass& image) {
  Picture picture = PictureFromImage(image);
  if (!picture) return Picture();
  c.m_pictureDesc.hbitmap = picture.bitmap();
  c.m_picture->picture = picture;
  return picture;
}

}  // namespace

Picture CTessaronCtrl::ToPicture(LONG imagehandle) {
  Impl& c = *m_impl;
  const ImageClass* image = ImageTable::instance().Find(imagehandle);
  if (!image) return Picture();
  g_TraceIt.Write("Control - ToPicture");
  if (!c.m_vfw.m_bRunning && !c.m_avi.m_bStarted) return Picture();
  DropPicture(c);
  return MakePicture(c, *image);
}

Picture CTessaronCtrl::GetPicture() {
  Impl& c = *m_impl;
  g_TraceIt.Write("Control - GetPicture");
  if (!c.m_vfw.m_bRunning && !c.m_avi.m_bStarted) return Picture();
  DropPicture(c);
  if (!c.m_workingImage) return Picture();
  // A fresh frame into the working image; without one the picture shows its last contents.
  if (c.m_mode == 0)
    c.m_vfw.Capture(c.m_workingImage.get());
  else if (c.m_mode == 1)
    c.m_avi.Capture(c.m_workingImage.get());
  else
    return Picture();
  return MakePicture(c, *c.m_workingImage);
}

void CTessaronCtrl::SetPicture(const Picture&) {
  Impl& c = *m_impl;
  MessageBoxRequest request;
  request.text = "This property can only be used at runtime";
  request.caption = kDefaultCaption;
  request.buttons = MessageButtons::Ok;
  request.icon = MessageIcon::Exclamation;
  c.host.messageBox(request);
  c.modified = true;
}

}  // namespace tessaron
