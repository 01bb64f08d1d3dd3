"""tessaron.show(c): a preview of a control's window."""


def show(control, title="Tessaron"):
    """Shows the control's current window contents; not available in this build."""
    raise NotImplementedError("no viewer in this build")
