/*
 * Keeps the status texts in a list copied from the dialog template and tells the host to update
 * the window when one is set. The Display methods turn values into text and pass it to SetItem,
 * which stores it with or without a window. m_created guards the show, update and destroy calls,
 * so these reach the host only while a window exists.
 */
#include "control/info_dialog.h"

#include <cmath>

#include "control/resources.h"

namespace tessaron {

CInfoDialog::CInfoDialog(HostServices& host) : m_host(host) {
  for (const DialogItemTemplate& item : FindDialogTemplate(IDD_INFO)->items)
    m_items.emplace_back(item.id, item.text);
}

CInfoDialog::~CInfoDialog() { DestroyWindow(); }

BOOL CInfoDialog::Create() {
  if (m_created) return TRUE;
  if (!m_host.createModeless(*this)) return FALSE;
  m_created = true;
  m_host.showModeless(*this, false);
  return TRUE;
}

void CInfoDialog::DestroyWindow() {
  if (!m_created) return;
  // Cleared before the host call, so a close command or a second destroy arriving during it does
  // nothing.
  m_created = false;
  m_host.destroyModeless(*this);
}

void CInfoDialog::ShowWindow() {
  if (m_created) m_host.showModeless(*this, true);
}

void CInfoDialog::SetItem(int id, std::string text) {
  for (auto& item : m_items) {
    if (item.first == id) {
      item.second = std::move(text);
      break;
    }
  }
  if (m_created) m_host.updateModeless(*this);
}

void CInfoDialog::DisplaySize(LONG width, LONG height) {
  SetItem(kWidth, std::to_string(width));
  SetItem(kHeight, std::to_string(height));
}

// Preview and overlay exclude each other. Turning one on calls the other with 0, which ends the
// mutual call, since only 1 goes further.
void CInfoDialog::DisplayPreview(BOOL on) {
  SetItem(kPreview, on == 1 ? "on" : "off");
  if (on == 1) DisplayOverlay(0);
}

void CInfoDialog::DisplayOverlay(BOOL on) {
  SetItem(kOverlay, on == 1 ? "on" : "off");
  if (on == 1) DisplayPreview(0);
}

void CInfoDialog::DisplayCapture(BOOL on) {
  SetItem(kCapture, on == 1 ? "on" : "off");
  if (on == 1) {
    DisplayOverlay(0);
    DisplayPreview(0);
  }
}

void CInfoDialog::DisplayCapturedFrames(LONG count) {
  m_capturedFrames = count;
  SetItem(kCapturedFrames, std::to_string(count));
}

void CInfoDialog::DisplayStreamedFrames(LONG count) {
  m_streamedFrames = count;
  SetItem(kStreamedFrames, std::to_string(count));
  // The ratio uses the last captured count, so that count has to be set first: 2 captured and 3
  // streamed show 66, and 0 streamed shows 0.
  m_ratio = m_streamedFrames > 0 ? m_capturedFrames / m_streamedFrames : 0.0;
  SetItem(kRatio, std::to_string(static_cast<long long>(std::trunc(m_ratio * 100.0))));
}

void CInfoDialog::DisplayMode(short mode) {
  if (mode == 0)
    SetItem(kMode, "Video");
  else if (mode == 1)
    SetItem(kMode, "Sequence");
}

void CInfoDialog::DisplayDevice(LONG index) {
  // Only the low 16 bits count, read as signed: 65535 shows as -1.
  SetItem(kDevice, std::to_string(static_cast<int16_t>(static_cast<uint16_t>(index & 0xFFFF))));
}

std::string CInfoDialog::ItemText(int id) const {
  for (const auto& item : m_items)
    if (item.first == id) return item.second;
  return {};
}

std::string CInfoDialog::title() const { return FindDialogTemplate(IDD_INFO)->title; }

std::vector<std::pair<int, std::string>> CInfoDialog::items() const { return m_items; }

void CInfoDialog::onCommand(int id) {
  // Closing only hides the window; it and its values stay until the control goes.
  if (id == kCloseCommand && m_created) m_host.showModeless(*this, false);
}

}  // namespace tessaron
