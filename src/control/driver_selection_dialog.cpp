/*
 * Keeps a capped copy of the driver names, offers them in a modal dialog run by the host, and
 * writes each pick straight into the index that GetSelected returns, so SetDrivers has to run
 * before DoModal.
 */
#include "control/driver_selection_dialog.h"

#include <algorithm>

#include "control/resources.h"
#include "tessaron/host_services.h"

namespace tessaron {

CDriverSelectionDialog::CDriverSelectionDialog(HostServices& host) : m_host(host) {}

void CDriverSelectionDialog::SetDrivers(const std::vector<std::string>& names, LONG selected, LONG count) {
  // A count of 12 with 12 names gives 10, a count of 5 with 3 names gives 3, and a negative count
  // gives 0, so the copy below stays inside names.
  m_count = std::clamp<LONG>(count, 0, std::min<LONG>(kMaxDrivers, static_cast<LONG>(names.size())));
  m_selected = selected;
  m_names.assign(names.begin(), names.begin() + m_count);
}

int CDriverSelectionDialog::DoModal() {
  const DialogTemplate* t = FindDialogTemplate(IDD_DRIVER_SELECTION);
  DialogRequest request;
  request.id = kDialogId;
  request.title = t->title;
  DialogField list;
  list.id = kListFieldId;
  list.kind = DialogField::Kind::Choice;
  // The list is emptied and filled in driver order, so a position is a driver index.
  list.choices = m_names;
  // An index outside the list is shown as no selection, while m_selected itself keeps it until the
  // user picks an entry.
  list.value = (m_selected >= 0 && m_selected < m_count) ? m_selected : -1;
  request.fields.push_back(std::move(list));
  request.onChange = [this](const DialogRequest& r, size_t index) {
    if (index < r.fields.size() && r.fields[index].id == kListFieldId)
      m_selected = static_cast<LONG>(r.fields[index].value);
  };
  return m_host.runDialog(request) ? IDOK : IDCANCEL;
}

}  // namespace tessaron
