// Wire format of the control, transcoder and platform schemas: golden bytes
// and the proto3 decoding rules the handlers rely on.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "api_client/api_client.pb.h"
#include "mediacontroller/mediacontroller.pb.h"
#include "siptranslator/siptranslator.pb.h"
#include "transcoder/transcoder.pb.h"

namespace {

// Prints two lower-case digits per byte, with one blank between bytes and none at the end, because
// the blank goes in front of every byte but the first. Taking each char as unsigned keeps bytes
// from 0x80 up from turning into negative table indexes: 0xd0 gives index 13 and then index 0, so
// "d0".
std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

// The inverse of Hex. Blanks may stand between pairs but not inside one: for "0a 02" it reads a
// pair at 0, skips the blank at 2 and reads the next pair at 3. A pair that starts with no hex
// digit makes std::stoi throw, which fails the test.
std::string Bytes(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i < hex.size();) {
    if (hex[i] == ' ') {
      ++i;
      continue;
    }
    out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
    i += 2;
  }
  return out;
}

// Each record starts with a tag, field number times 8 plus wire type. "12 25" is therefore field
// 2, length-delimited, 0x25 = 37 bytes, which covers everything from the output's ID to the end of
// its nested quality. That quality is "42 0b", field 8 with 11 bytes. Adding a field to the output
// changes both the bytes and this outer length.
TEST(WireTest, AddOutputRequestGoldenBytesInFieldOrder) {
  siptranslator::AddOutputRequest req;
  req.set_eventid("ev");
  auto* out = req.mutable_output();
  out->set_id("o1");
  out->set_videoaddr("1.2.3.4:5");
  out->set_videocodec(siptranslator::H264);
  out->set_videopayload(96);
  out->set_videotype(siptranslator::ALL);
  out->set_hidesessionid("h");
  out->mutable_quality()->set_width(1280);
  out->mutable_quality()->set_height(720);
  out->mutable_quality()->set_bitratekbitsec(2000);
  out->mutable_quality()->set_framerate(25);
  req.mutable_proxyinfo()->set_serviceid("s");
  req.set_organizationid("org");
  req.set_sessionid("sess");
  // Quality (8) follows HideSessionID (7) on the wire although declared first.
  const std::string golden =
      "0a 02 65 76 "
      "12 25 0a 02 6f 31 12 09 31 2e 32 2e 33 2e 34 3a 35 18 01 20 60 28 01 3a 01 68 "
      "42 0b 08 80 0a 10 d0 05 18 d0 0f 20 19 "
      "1a 03 0a 01 73 22 03 6f 72 67 2a 04 73 65 73 73";
  // Compared as hex text so that a failure shows which byte differs. Varints put the low seven
  // bits first: width 1280 is "80 0a", that is 0 + 10 * 128.
  EXPECT_EQ(Hex(req.SerializeAsString()), golden);

  // Decodes the written-out bytes, not the message just serialized, so the decoder is checked even
  // if the encoder changes.
  siptranslator::AddOutputRequest back;
  ASSERT_TRUE(back.ParseFromString(Bytes(golden)));
  EXPECT_EQ(back.output().quality().height(), 720);
  EXPECT_EQ(back.output().hidesessionid(), "h");
  EXPECT_EQ(back.proxyinfo().serviceid(), "s");
}

// A submessage with no content still has a tag and a zero length, and those two bytes alone make
// it present. "12 02 42 00" is an output of two bytes whose sole content is an empty quality, so
// both has_ checks hold.
TEST(WireTest, AbsentAndEmptyMessagesAreTellApart) {
  struct Case {
    const char* name;
    const char* hex;
    bool has_output;
    bool has_quality;
  };
  const Case cases[] = {
      {"no output", "0a 02 65 76", false, false},
      {"empty output", "0a 02 65 76 12 00", true, false},
      {"output without quality", "12 04 0a 02 6f 31", true, false},
      {"output with empty quality", "12 02 42 00", true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    siptranslator::AddOutputRequest req;
    ASSERT_TRUE(req.ParseFromString(Bytes(c.hex)));
    EXPECT_EQ(req.has_output(), c.has_output);
    // Reading output() when it is absent yields the default instance, so this line is valid for
    // the "no output" case too and gives false.
    EXPECT_EQ(req.output().has_quality(), c.has_quality);
  }
  siptranslator::VideoOutputParamsRequest params;
  ASSERT_TRUE(params.ParseFromString(Bytes("12 01 78")));
  EXPECT_FALSE(params.has_quality());
  // ParseFromString clears the message first, so the object can be reused. The added "1a 00" is
  // field 3 with length 0, and it alone turns has_quality on.
  ASSERT_TRUE(params.ParseFromString(Bytes("12 01 78 1a 00")));
  EXPECT_TRUE(params.has_quality());
}

TEST(WireTest, UnknownField6OfOutputIsSkipped) {
  // ID "o1", then field 6 as a varint and as a length-delimited record, then VideoPayload 96.
  siptranslator::Output out;
  // 0x30 is 6 * 8 + 0, a varint with value 5, and 0x32 is 6 * 8 + 2, three bytes of text. The
  // decoder needs just the wire type to know how far to skip, so field 4 after them is still read.
  ASSERT_TRUE(out.ParseFromString(Bytes("0a 02 6f 31 30 05 32 03 61 62 63 20 60")));
  EXPECT_EQ(out.id(), "o1");
  EXPECT_EQ(out.videopayload(), 96);
  // Pins that the schema does not declare number 6. If it did, the parse above would no longer
  // exercise an unknown field.
  EXPECT_EQ(out.GetDescriptor()->FindFieldByNumber(6), nullptr);
}

// proto3 enums are open: the number is stored in the field itself although no name matches it.
// Code that switches over these enums must therefore expect other values, here 9 in field 3 and 7
// in field 5, and serializing again gives back the same bytes.
TEST(WireTest, EnumValueOutsideTheListIsKept) {
  siptranslator::Output out;
  ASSERT_TRUE(out.ParseFromString(Bytes("18 09 28 07")));
  EXPECT_EQ(static_cast<int>(out.videocodec()), 9);
  EXPECT_EQ(static_cast<int>(out.videotype()), 7);
  EXPECT_EQ(Hex(out.SerializeAsString()), "18 09 28 07");
}

// An int32 is sign-extended to 64 bits before it is written as a varint. Nine bytes carry 63 bits
// and a tenth carries the last one, hence nine "ff" and a final "01" after the tag "18".
TEST(WireTest, NegativeInt32TakesTenBytesAndRoundTrips) {
  siptranslator::SetBitrateRequest req;
  req.set_bitrate(-1);
  EXPECT_EQ(Hex(req.SerializeAsString()), "18 ff ff ff ff ff ff ff ff ff 01");
  siptranslator::SetBitrateRequest back;
  ASSERT_TRUE(back.ParseFromString(req.SerializeAsString()));
  EXPECT_EQ(back.bitrate(), -1);

  siptranslator::Quality q;
  q.set_width(-1280);
  siptranslator::Quality q2;
  ASSERT_TRUE(q2.ParseFromString(q.SerializeAsString()));
  EXPECT_EQ(q2.width(), -1280);
}

// The values need more than 16 bits and must not be cut on the wire: 65537 is "81 80 04", that is
// 1 + 4 * 16384, and 0x18003 is "83 80 06", that is 3 + 6 * 16384. The second pair leaves its
// lost-packets field at zero, which proto3 omits, so it takes two bytes.
TEST(WireTest, NackPairsKeepOrderAndFullValues) {
  siptranslator::RequestNackRequest req;
  req.set_outputid("o");
  auto* a = req.add_nacks();
  a->set_packetid(65537);
  a->set_lostpackets(0x18003);
  req.add_nacks()->set_packetid(5);
  EXPECT_EQ(Hex(req.SerializeAsString()), "0a 01 6f 12 08 08 81 80 04 10 83 80 06 12 02 08 05");
  siptranslator::RequestNackRequest back;
  ASSERT_TRUE(back.ParseFromString(req.SerializeAsString()));
  ASSERT_EQ(back.nacks_size(), 2);
  EXPECT_EQ(back.nacks(0).packetid() & 0xFFFF, 1u);  // users take the low 16 bits
  EXPECT_EQ(back.nacks(1).packetid(), 5u);
}

// A lookup through the file takes the bare service name, while full_name() adds the package. The
// gRPC path of a call is made of the full service name and the method name, so renaming either one
// breaks existing peers.
TEST(WireTest, ControlServiceMethodsInSchemaOrder) {
  const auto* svc = siptranslator::AddOutputRequest::descriptor()->file()->FindServiceByName("Siptranslator");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->full_name(), "siptranslator.Siptranslator");
  const std::pair<const char*, const char*> methods[] = {
      {"AddOutput", "siptranslator.AddOutputRequest"},
      {"RemoveOutput", "siptranslator.RemoveOutputRequest"},
      {"RequestKeyFrame", "siptranslator.RequestKeyFrameRequest"},
      {"SetBitrate", "siptranslator.SetBitrateRequest"},
      {"SetVideoOutputParams", "siptranslator.VideoOutputParamsRequest"},
      {"RequestNack", "siptranslator.RequestNackRequest"},
      {"SetOutputLive", "siptranslator.SetOutputLiveRequest"},
  };
  // Asserted before the loop, so that the index stays inside both lists and an added method fails
  // here.
  ASSERT_EQ(svc->method_count(), 7);
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(svc->method(i)->name(), methods[i].first);
    EXPECT_EQ(svc->method(i)->input_type()->full_name(), methods[i].second);
    EXPECT_EQ(svc->method(i)->output_type()->full_name(), "google.protobuf.Empty");
  }
}

// Field names do not travel in the binary format, so the golden bytes would stay the same if the
// field were renamed; the descriptor lookups catch that. In the bytes, "10 d0 05" is field 2 with
// 80 + 5 * 128 = 720.
TEST(WireTest, TranscoderHeightTravelsAsHightInField2) {
  transcoder::SetVideoOutputParamsRequest req;
  req.set_width(1280);
  req.set_hight(720);
  req.set_framerate(25);
  req.set_bitrate(2000);
  EXPECT_EQ(Hex(req.SerializeAsString()), "08 80 0a 10 d0 05 18 19 20 d0 0f");
  const auto* d = transcoder::SetVideoOutputParamsRequest::descriptor();
  ASSERT_NE(d->FindFieldByName("Hight"), nullptr);
  EXPECT_EQ(d->FindFieldByName("Hight")->number(), 2);
  EXPECT_EQ(d->FindFieldByName("Height"), nullptr);

  transcoder::SetBitrateRequest bitrate;
  bitrate.set_bitrate(1500);
  // 1500 is 92 + 11 * 128, and 92 with the continuation bit set is 0xdc.
  EXPECT_EQ(Hex(bitrate.SerializeAsString()), "08 dc 0b");

  const auto* svc = d->file()->FindServiceByName("Transcoder");
  ASSERT_NE(svc, nullptr);
  EXPECT_EQ(svc->full_name(), "transcoder.Transcoder");
  const char* names[] = {"RequestKeyFrame", "SetVideoOutputParams", "SetBitrate", "Ping", "Shutdown"};
  ASSERT_EQ(svc->method_count(), 5);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(svc->method(i)->name(), names[i]);
}

TEST(WireTest, PlatformMessages) {
  proto::GetTechUserRequest tech;
  tech.add_roles("recorder");
  EXPECT_EQ(Hex(tech.SerializeAsString()), "0a 08 72 65 63 6f 72 64 65 72");

  proto::GetEventByIDRequest by_id;
  by_id.set_event_id("e1");
  EXPECT_EQ(Hex(by_id.SerializeAsString()), "0a 02 65 31");

  // An answer with fields this service never reads, some unknown to it: the
  // slug (Event field 3) still comes through.
  proto::EventResponse resp;
  // The first record is the event, 11 bytes: field 1 "i", field 3 "sl", and field 10 holding a
  // message whose field 2 is 1, which is the pin. Fields 2, 4 and 5 of the response follow the
  // event and must not disturb it.
  ASSERT_TRUE(resp.ParseFromString(Bytes("0a 0b 0a 01 69 1a 02 73 6c 52 02 10 01 12 01 70 22 03 0a 01 78 2a 01 77")));
  EXPECT_EQ(resp.event().slug(), "sl");
  EXPECT_EQ(resp.event().pstn().pin(), 1);

  proto::AuthResponse auth;
  // The third record is a submessage holding an empty string. The two tokens in fields 1 and 2
  // have to come out unchanged beside it.
  ASSERT_TRUE(auth.ParseFromString(Bytes("0a 01 61 12 01 72 1a 02 0a 00")));
  EXPECT_EQ(auth.accesstoken(), "a");
  EXPECT_EQ(auth.refreshtoken(), "r");

  const auto* gw = proto::GetTechUserRequest::descriptor()->file()->FindServiceByName("ApiClients");
  ASSERT_NE(gw, nullptr);
  EXPECT_EQ(gw->full_name(), "proto.ApiClients");
  ASSERT_NE(gw->FindMethodByName("GetEventByID"), nullptr);
  EXPECT_EQ(gw->FindMethodByName("GetEventByID")->output_type()->full_name(), "proto.EventResponse");
  ASSERT_NE(gw->FindMethodByName("GetTechUser"), nullptr);
  EXPECT_EQ(gw->FindMethodByName("GetTechUser")->output_type()->full_name(), "proto.AuthResponse");

  // The schema has no message of its own; naming its descriptor table links it in.
  // (volatile: an address compared at compile time would not link anything).
  const void* volatile table = &descriptor_table_mediacontroller_2fmediacontroller_2eproto;
  ASSERT_NE(table, nullptr);
  // The generated pool is searched by full name, package included, unlike the lookups through a
  // file above. It knows just the schemas linked into the program.
  const auto* mc = google::protobuf::DescriptorPool::generated_pool()->FindServiceByName("mediacontroller.mediacontroller");
  ASSERT_NE(mc, nullptr);
  const auto* remove = mc->FindMethodByName("RemoveOutputSipTranslator");
  ASSERT_NE(remove, nullptr);
  EXPECT_EQ(remove->input_type()->full_name(), "siptranslator.RemoveOutputRequest");
  EXPECT_EQ(remove->output_type()->full_name(), "google.protobuf.Empty");

  siptranslator::RemoveOutputRequest rm;
  rm.set_eventid("e");
  rm.set_outputid("o");
  EXPECT_EQ(Hex(rm.SerializeAsString()), "0a 01 65 12 01 6f");  // no ProxyInfo
}

}  // namespace
