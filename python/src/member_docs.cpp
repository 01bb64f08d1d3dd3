/*
 * Joins the dispatch declaration with two constant tables of text to give the signatures and
 * docstrings that Python shows. PythonSignature and Docstring take a member from the declaration
 * and walk its parameters. They set by-reference results apart from inputs, and Docstring takes
 * its wording from the tables through FindMemberDoc and ArgumentMeaning. CheckMemberDocs runs the
 * same two lookups over the whole declaration and returns what they fail to find as text. The
 * tables are filled during static initialisation and not changed afterwards, so the functions need
 * no lock and no order among themselves, but another file's static initialiser cannot rely on
 * them.
 */
#include "member_docs.h"

#include <cstring>
#include <map>
#include <set>

namespace tessaron::python {

namespace {

// Shared by the members whose boolean result means success. The entries store only the pointer, so
// the text has to be a literal or something else that lives as long as the table.
constexpr const char* kBoolResult =
    "True on success, False on failure. Some failures record an error number (GetLastErrorNum, "
    "GetLastErrorString and last_error_detail() say why), others only answer False; with "
    "raise_errors=True both raise tessaron.Error, with the reason.";

// Each entry is the name, the summary and the meaning of the result, with "" where there is
// nothing to say. The name must match the declaration exactly, case included. Neighbouring
// literals are joined without a separator, so each piece but the last carries its own trailing
// space. The order of the entries does not matter, but of two entries with one name only the first
// would be found.
const std::vector<MemberDoc> kDocs = {
    {"Driver",
     "Index of the capture driver that the next Init connects (Video mode). A value outside the "
     "installed drivers is refused with a message and the old value stays.",
     ""},
    {"Mode",
     "0 Video mode (live capture), 1 Sequence mode (AVI playback). Other values are refused with a "
     "message. Close before and Init after a change.",
     ""},
    {"ScaledDisplay",
     "Whether the live picture is shown scaled into the control; mouse coordinates are then "
     "mapped into picture coordinates.",
     ""},
    {"ControlWidth", "The width the control asks its host for (the stored value, not the current size).", ""},
    {"ControlHeight", "The height the control asks its host for (the stored value, not the current size).",
     ""},
    {"Picture",
     "A new picture object of a fresh frame (None when none could be made); the picture handed "
     "out before becomes empty. Not settable.",
     ""},
    {"Audio", "Whether a movie recording records sound too.", ""},
    {"ShowDriverDlg", "Shows the driver selection dialog (Video mode, not while capturing).", kBoolResult},
    {"Start",
     "Starts continuous capture (Video mode) or playback (Sequence mode); in Video mode waits up "
     "to about 2 s for the first frame.",
     kBoolResult},
    {"Stop", "Ends the capture or playback that Start began.", kBoolResult},
    {"ShowDisplayDlg", "Shows the driver's display dialog (Video mode).", kBoolResult},
    {"ShowFormatDlg",
     "Shows the driver's video format dialog (Video mode); preview and overlay come back "
     "as they were.",
     kBoolResult},
    {"Rewind", "Sets the frame position to the first frame (Sequence mode).", ""},
    {"Next", "Skips one frame forward (Sequence mode).", "True when the position moved."},
    {"Back",
     "Goes back so that the next Capture reads the frame before the one read last (Sequence "
     "mode).",
     "True when the position moved."},
    {"SetErrorMessages", "Switches message boxes for every recorded error on or off.", ""},
    {"GetLen", "Number of frames of the file opened last (Sequence mode).",
     "The frame count, 0 in Video mode."},
    {"SetOverlay", "Switches the hardware overlay on or off (Video mode).", kBoolResult},
    {"Close",
     "Closes the writer and the engine of the current mode (disconnects the driver or closes "
     "the file).",
     kBoolResult},
    {"GetFrameNumber", "The frame that the next Capture reads (Sequence mode).",
     "The frame number, 0 in Video mode."},
    {"GetWidth", "Width of the frames of the current mode.", "Pixels; -1 for an unknown mode."},
    {"GetHeight", "Height of the frames of the current mode.", "Pixels; -1 for an unknown mode."},
    {"SetPreview", "Switches the live preview inside the control on or off (Video mode).", kBoolResult},
    {"Transform", "Maps a point of the control into picture coordinates, as the mouse events do.",
     "(dx, dy), the mapped point."},
    {"ShowRectangle", "Draws a rectangle over the image shown last.", ""},
    {"InitFromFile",
     "Opens an AVI file for playback (Sequence mode); an empty name asks with the open "
     "dialog.",
     kBoolResult},
    {"ShowInfoDlg", "Shows the Info window.", "True."},
    {"GetFPS", "Frame rate of the current mode, truncated.", "Frames per second; -1 for an unknown mode."},
    {"SetResolution", "Asks the driver for a new frame size (Video mode).", kBoolResult},
    {"Init",
     "Connects the capture driver of the Driver property (Video mode) or opens the reader's "
     "file (Sequence mode).",
     kBoolResult},
    {"Show", "Draws the image into the control.", ""},
    {"SaveBMP",
     "Writes the image as a .bmp file (\".bmp\" is added when the name lacks it; an empty name "
     "asks with the save dialog).",
     kBoolResult},
    {"ReleaseImageHandle",
     "Destroys the image; the handle is dead afterwards. An image that a numpy array "
     "still views lives on until the last such array is gone.",
     ""},
    {"GetGrayImageHandle", "Makes a new 8-bit gray image of the current frame size.",
     "Its handle, 0 on failure."},
    {"GetColorImageHandle", "Makes a new 24-bit colour image of the current frame size.",
     "Its handle, 0 on failure."},
    {"GetDataPointer", "Address of the image's pixels (bottom row first, rows padded to 4 bytes).",
     "The address, 0 for no image."},
    {"CaptureStripe", "Copies rows of the newest live frame into the image (Video mode).", kBoolResult},
    {"Capture",
     "Copies the newest frame (Video mode) or reads the current frame and moves on (Sequence "
     "mode) into the image.",
     "Address of the image's pixels, 0 when no frame came."},
    {"GetDataSize", "Bytes of a frame of the current mode.", "Bytes; -1 for an unknown mode."},
    {"GetImageInfo", "Width, height and data size of the image (0, 0, 0 for no image).",
     "(width, height, datasize)."},
    {"GetImageWidth", "Width of the image.", "Pixels, 0 for no image."},
    {"GetImageHeight", "Height of the image.", "Pixels, 0 for no image."},
    {"GetImageDataSize", "Bytes of the image's pixels, row padding included.", "Bytes, 0 for no image."},
    {"GetLastErrorNum",
     "Number of the last recorded error: control 1-18, capture 100-134, reader 200-209, "
     "writer 300-320.",
     "The number, 0 before any error."},
    {"GetLastErrorString", "Text of the last recorded error.", "The text."},
    {"ShowSourceDlg", "Shows the driver's video source dialog (Video mode).", kBoolResult},
    {"ToGray", "Writes the gray version of a colour image into a gray image of the same size.", kBoolResult},
    {"AVISaveFrameClose", "Finishes the AVI file that AVISaveFrameInit began.", "True."},
    {"AVISaveFrameAdd", "Appends the image as the next frame of the AVI file.", kBoolResult},
    {"AVISaveFrameSetFps", "Frame rate of the next AVI file (before AVISaveFrameInit).", kBoolResult},
    {"AVISaveFrameInit", "Begins a new AVI file for frames of the image's size and type.", kBoolResult},
    {"AVISaveFrameSetSpeed", "Time scale of the next AVI file: the rate is framerate / scale.", kBoolResult},
    {"CreateColorImageHandle", "Makes a new 24-bit colour image.", "Its handle, 0 on failure."},
    {"CreateGrayImageHandle", "Makes a new 8-bit gray image.", "Its handle, 0 on failure."},
    {"AVISaveFrameShowCompressionDlg", "Chooses the AVI file's compressor with the chooser dialog.",
     kBoolResult},
    {"AVISaveFrameSetCompression", "Chooses the AVI file's compressor by four-character code.", kBoolResult},
    {"ToClipboard", "Puts the image on the clipboard (CF_DIB).", kBoolResult},
    {"CaptureToClipboard", "Puts the newest live frame on the clipboard (Video mode).", kBoolResult},
    {"SaveJPEG",
     "Writes the image as a baseline JPEG file (\".jpg\" is added when the name lacks it; an "
     "empty name asks with the save dialog).",
     kBoolResult},
    {"ToPicture", "Makes a picture object of the image.", "The picture, None on failure."},
    {"AVISaveMovieShowAudioDlg", "Chooses the sound format of a movie recording.", kBoolResult},
    {"AVISaveMovieStart", "Records the live stream into the movie file until AVISaveMovieStop.", kBoolResult},
    {"AVISaveMovieInit", "Names the file of a movie recording (Video mode, after Init).", kBoolResult},
    {"AVISaveMovieStop", "Ends the movie recording.", kBoolResult},
    {"AVISaveMovieShowCompressionDlg", "Chooses the compressor of a movie recording.", kBoolResult},
    {"AVISaveMovieClose", "Releases the movie writer.", kBoolResult},
    {"GetVersion", "Does nothing (kept for compatibility); the argument is not read.", ""},
    {"AVISaveMovieSetFrameRate", "Frame rate of the next movie recording.", ""},
};

// Arguments by name, as most members mean them; "Member.argument" for a member's own meaning.
const std::map<std::string, std::string> kArguments = {
    {"image", "image handle"},
    {"imagehandle", "image handle"},
    {"colorimagehandle", "handle of the colour image to read"},
    {"grayimagehandle", "handle of the gray image to write"},
    {"flag", "True to switch on, False to switch off"},
    {"sx", "x in control coordinates"},
    {"sy", "y in control coordinates"},
    {"dx", "mapped x (returned)"},
    {"dy", "mapped y (returned)"},
    {"x0", "left edge"},
    {"y0", "top edge"},
    {"x1", "right edge"},
    {"y1", "bottom edge"},
    {"filename", "path of the file"},
    {"name", "path of the file"},
    {"width", "width in pixels"},
    {"height", "height in pixels"},
    {"GetImageInfo.width", "width in pixels (returned)"},
    {"GetImageInfo.height", "height in pixels (returned)"},
    {"datasize", "bytes of the pixels (returned)"},
    {"startrow", "first row to copy (counted in stored order, bottom row first)"},
    {"num", "number of rows"},
    {"framerate", "frames per second (1 or more)"},
    {"scale", "time scale (1 or more)"},
    {"compressiondialog", "True to choose the compressor with the chooser dialog"},
    {"fourcc", "four-character code of the compressor, e.g. \"MJPG\""},
    {"quality", "1 (smallest) to 100 (best)"},
    {"versionstring", "not read"},
    {"framespersecond", "frames per second"},
    {"value", "the new value"},
};

}  // namespace

// The reference stays valid for the life of the process, as do the character pointers inside the
// entries.
const std::vector<MemberDoc>& MemberDocs() { return kDocs; }

// Scans the table from the front and compares contents, not pointers. The result points into the
// table, so the caller must not free it, and it is null for a name without an entry, which callers
// have to test.
const MemberDoc* FindMemberDoc(const std::string& name) {
  for (const auto& d : kDocs)
    if (name == d.name) return &d;
  return nullptr;
}

// Tries the key "member.argument" first and the bare argument name second. For GetImageInfo and
// width the first lookup hits and gives "width in pixels (returned)". For SetResolution and width
// there is no own key, so the common entry answers "width in pixels".
std::string ArgumentMeaning(const std::string& member, const std::string& argument) {
  auto it = kArguments.find(member + "." + argument);
  if (it == kArguments.end()) it = kArguments.find(argument);
  // An empty string stands for "no meaning known". CheckMemberDocs tests for exactly that, so an
  // entry with an empty text would be reported as if it were absent.
  return it == kArguments.end() ? std::string() : it->second;
}

// Compares in two passes: declared members and their arguments against the tables, then described
// members against the declaration. A member renamed only in the declaration therefore gives two
// problems, one for the new name without a description and one for the old name that is no longer
// declared.
std::vector<std::string> CheckMemberDocs() {
  std::vector<std::string> problems;
  std::set<std::string> declared;
  for (const auto& m : DispatchMembers()) {
    // The set has to be complete before the second loop starts, since a name missing from it is
    // reported as undeclared.
    declared.insert(m.name);
    if (!FindMemberDoc(m.name)) problems.push_back("no description of " + m.name);
    for (const auto& p : m.params)
      if (ArgumentMeaning(m.name, p.name).empty())
        problems.push_back("no meaning of argument " + p.name + " of " + m.name);
  }
  for (const auto& d : kDocs)
    if (!declared.count(d.name))
      problems.push_back(std::string("description of an undeclared member ") + d.name);
  return problems;
}

// Integer widths collapse into int and both float widths into float, because Python does not tell
// them apart. The comparison is with the whole code, so a type carrying VT_BYREF matches no case
// and gives "Any". PythonSignature therefore writes "int" for out arguments itself.
std::string PythonType(uint16_t vt) {
  switch (vt) {
    case VT_BOOL:
      return "bool";
    case VT_I2:
    case VT_I4:
    case VT_I8:
      return "int";
    case VT_R4:
    case VT_R8:
      return "float";
    case VT_BSTR:
      return "str";
    // Optional because an empty picture reaches Python as None.
    case VT_DISPATCH:
      return "Optional[Picture]";
    case VT_VOID:
      return "None";
    default:
      return "Any";
  }
}

namespace {

// Tests for equality, not for the VT_BYREF bit, so a by-reference type other than a 32-bit integer
// counts as an input. The binding's invoke uses the same test to build the returned tuple, and the
// two must stay alike or signatures would describe another result than the call gives.
bool IsOut(const ParamDesc& p) { return p.type == (VT_I4 | VT_BYREF); }

}  // namespace

// Inputs go into the parentheses and out arguments into the result type. A void member with a
// VT_I4 input named image and three by-reference longs gives "Name(image: int) -> Tuple[int, int,
// int]".
std::string PythonSignature(const MemberDesc& m) {
  std::string s = m.name + "(";
  std::vector<std::string> outs;
  bool first = true;
  for (const auto& p : m.params) {
    if (IsOut(p)) {
      outs.push_back("int");
      continue;
    }
    // A flag decides about the comma instead of the loop position, because a skipped out argument
    // may come first.
    if (!first) s += ", ";
    first = false;
    s += p.name + ": " + PythonType(p.type);
  }
  s += ") -> ";
  // Without out arguments the result is the plain type, "None" for a void member. With one out
  // argument and no result it is still "Tuple[int]", a tuple of one, as the call returns it.
  if (outs.empty()) return s + PythonType(m.type);
  // The member's own result leads the tuple, and a void one takes no place in it. The call puts
  // its values in the same order.
  if (m.type != VT_VOID) outs.insert(outs.begin(), PythonType(m.type));
  std::string t = "Tuple[";
  for (size_t i = 0; i < outs.size(); ++i) t += (i ? ", " : "") + outs[i];
  return s + t + "]";
}

// A property opens with its name, type and dispatch id, while a method opens with its summary and
// carries the id in the last line. A member without an entry still gets its arguments and its id,
// since the null result of the lookup is tested before each use.
std::string Docstring(const MemberDesc& m) {
  const MemberDoc* d = FindMemberDoc(m.name);
  std::string s;
  if (m.isProperty)
    s = m.name + ": " + PythonType(m.type) + " (property, dispatch id " + std::to_string(m.id) + ")\n\n";
  if (d) s += d->summary;
  bool header = false;
  for (const auto& p : m.params) {
    if (IsOut(p)) continue;
    // The heading waits for the first input argument, so a member that has none, or only out
    // arguments, gets no empty "Arguments:" section.
    if (!header) s += "\n\nArguments:";
    header = true;
    s += "\n    " + p.name + " (" + VarTypeName(p.type) + "): " + ArgumentMeaning(m.name, p.name);
  }
  // Looks at the first character to see whether there is a text. The field must therefore be ""
  // and not null when a member has no result to explain.
  if (d && *d->returns) s += std::string("\n\nReturns: ") + d->returns;
  if (!m.isProperty) s += "\n\nDispatch id " + std::to_string(m.id) + ".";
  return s;
}

}  // namespace tessaron::python
