// What zelvik.keepa.time shows another extension module of the package:
// its name, the order of its ten functions, and where its own function
// objects can be found without running any code. The codec includes this
// and nothing else of the time module. Pure C++, no objects.
#pragma once

namespace keepa {

constexpr const char* kModuleName = "zelvik.keepa.time";

// The function the codec's object route calls.
constexpr const char* kEnrichName = "add_keepa_time_conversions";

// The ten functions, in the order in which the exec step creates them.
enum Fn : int { kSeconds, kMillis, kIso, kEnrich, kParse, kShould, kIsMinute, kCsv, kPair, kConvert, kFnCount };

// The function type's attribute that holds a capsule of the array of the
// kFnCount function objects the exec step made, in the order of Fn, and the
// capsule's name.
constexpr const char* kOwnFunctionsAttr = "_own_functions";
constexpr const char* kOwnFunctionsCapsule = "zelvik.keepa.time.function._own_functions";

// From 3.12 on, the function type's attribute that holds a capsule of the
// count of changes to the time module's namespace and builtins that its
// dict watcher keeps (a std::uint64_t; 0 while it watches nothing: trust
// rule 1), and the capsule's name.
constexpr const char* kNamespaceChangesAttr = "_namespace_changes";
constexpr const char* kNamespaceChangesCapsule = "zelvik.keepa.time.function._namespace_changes";

}  // namespace keepa
