// What each member of the dispatch declaration means, for the Python docstrings and stubs. The
// signatures themselves come from the declaration (tessaron::DispatchMembers()); CheckMemberDocs
// reports any member without a description and any description of a member or argument that the
// declaration does not have, so that the two cannot drift apart (the stub generator fails the build).
#pragma once

#include <string>
#include <vector>

#include "tessaron/dispatch.h"

namespace tessaron::python {

// The meaning of a member: one paragraph, and what its result says.
struct MemberDoc {
  const char* name;
  const char* summary;
  const char* returns;  // "" for none
};

const std::vector<MemberDoc>& MemberDocs();
const MemberDoc* FindMemberDoc(const std::string& name);
// The meaning of an argument of a member (a member's own wording first, then the common one).
std::string ArgumentMeaning(const std::string& member, const std::string& argument);
// Problems between the declaration and the descriptions; empty when they agree.
std::vector<std::string> CheckMemberDocs();

// Python's names of the automation types.
std::string PythonType(uint16_t vt);
// "SaveJPEG(imagehandle: int, quality: int, filename: str) -> bool" (out arguments become the tuple
// the Python member returns).
std::string PythonSignature(const MemberDesc& member);
// The whole docstring: signature line, meaning, arguments, result.
std::string Docstring(const MemberDesc& member);

}  // namespace tessaron::python
