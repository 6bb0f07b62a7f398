// The primitive pseudo-types: the field value rules on their own.
#include "registry.hpp"

namespace nimbolux::wire_probe {

using namespace protocol;

void add_primitive_types(Registry& reg) {
  reg.add(codec_type<U8>("u8"));
  reg.add(codec_type<U16>("u16"));
  reg.add(codec_type<U32>("u32"));
  reg.add(codec_type<U64>("u64"));
  reg.add(codec_type<I16>("i16"));
  reg.add(codec_type<I32>("i32"));
  reg.add(codec_type<Bool>("bool"));
  reg.add(codec_type<Text>("str"));
  reg.add(codec_type<ByteString>("bytes"));
  reg.add(codec_type<U16List>("u16_list"));
  reg.add(codec_type<List<Text>>("str_list"));
}

}  // namespace nimbolux::wire_probe
