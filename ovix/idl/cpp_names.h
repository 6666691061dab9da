// How definitions are named and typed in C++: a method, parameter or field named like a word C++
// keeps for itself is written with an underscore after it ("delete" is delete_), the same in every
// place of the generated code, while the wire and the description keep the name as written. What
// C++ cannot take even so is refused, before any code is written.
#pragma once

#include <string>
#include <vector>

#include "definitions.h"

namespace ovix::idl {

// The C++ name of a method, a parameter or a field named `name`.
std::string cppName(const std::string& name);

// "a.b.IFoo": "IFoo", "a::b" and "::a::b::IFoo".
std::string lastPart(const std::string& dotted);
std::string namespaceOf(const std::string& dotted);
std::string qualified(const std::string& dotted);

// The C++ type of a value of `type`; an object is its interface's proxy, absent or not.
std::string cppType(const Type& type);
// A parameter of `type` named `name` (none: unnamed), as a method takes it: by value or by const
// reference.
std::string cppParam(const Type& type, const std::string& name);
// A method's parameters as its C++ methods take them, named or not: the parameters, then a
// pointer to each result.
std::vector<std::string> cppParams(const Method& method, bool named);
// A two-way method's results as its answer takes them: as parameters are taken.
std::vector<std::string> cppResults(const Method& method, bool named);
// The declaration of a two-way method's call told later: `head`, its parameters, the function it
// tells (ovix_done: the status, then the results by value) and `deadline`, then `tail`, as
// wrapped() lays them out after `indent` columns; where that leaves a line too long, each goes on
// lines of its own, four columns further in.
std::string cppAsyncDeclaration(const Method& method, const std::string& head,
                                const std::string& deadline, const std::string& tail,
                                size_t indent);
// `name` for a parameter the generated code adds to `method`'s own, or ovix_ and `name` where one
// of its parameters or results is called so already.
std::string unclaimed(const std::string& name, const Method& method);

// The names a two-way method adds, made from its name as written (with a word after it, a word of
// C++ is a name like any other): the proxy's call told later, "addAsync", and the stub's class
// that answers a kept call, "AddAnswer".
std::string asyncName(const Method& method);
std::string answerName(const Method& method);
// A default as C++ writes the same value of `type`.
std::string cppValue(const Literal& literal, const Type& type);

// Appends a diagnostic for each name of `definitions` that C++ cannot take, in the order of the
// file: a dotted name's part that C++ keeps for itself, a name that begins with ovix_ (the
// generated code's own), and two names that are one in C++ code, the members a stub or a proxy
// has already and those a method adds (addAsync, AddAnswer) among them.
void checkCppNames(const Definitions& definitions, std::vector<Diagnostic>* problems);

}  // namespace ovix::idl
