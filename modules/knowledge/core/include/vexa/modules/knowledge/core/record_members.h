// Special members of the plain value records of the knowledge runtime.
//
// Every record is exported from vexa_knowledge_runtime together with its
// default constructor, destructor, copy and move. Declaring them in the class
// and defaulting them in one source file of the library keeps their code in
// the library, so hosts built against an older header keep working.
#ifndef VEXA_MODULES_KNOWLEDGE_CORE_RECORD_MEMBERS_H_
#define VEXA_MODULES_KNOWLEDGE_CORE_RECORD_MEMBERS_H_

// Inside the class body of an exported record.
#define VEXA_KR_RECORD_MEMBERS(Type) \
  Type();                            \
  ~Type();                           \
  Type(const Type&);                 \
  Type(Type&&) noexcept;             \
  Type& operator=(const Type&);      \
  Type& operator=(Type&&) noexcept

// In one source file of the library, inside the record's namespace.
#define VEXA_KR_DEFINE_RECORD_MEMBERS(Type)     \
  Type::Type() = default;                       \
  Type::~Type() = default;                      \
  Type::Type(const Type&) = default;            \
  Type::Type(Type&&) noexcept = default;        \
  Type& Type::operator=(const Type&) = default; \
  Type& Type::operator=(Type&&) noexcept = default

#endif  // VEXA_MODULES_KNOWLEDGE_CORE_RECORD_MEMBERS_H_
