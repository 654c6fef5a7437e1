// The interface snapshot (loopback entry first, then the adapters), the adapter records it is
// built from, the address/mask list and the local address.
#include "net/ZnIPHelper.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "net/ZnTcpIpcUdpAddr.h"
#include "platform/winsock/Adapters.h"
#include "platform/winsock/WinSock.h"

namespace kelvo {
namespace {

using winsock::AdapterDescription;

// Gives std::string so that EXPECT_EQ compares the characters and prints both texts when they
// differ.
std::string AddressOf(const IP_ADDR_STRING& entry) {
    return entry.IpAddress;
}
std::string MaskOf(const IP_ADDR_STRING& entry) {
    return entry.IpMask;
}

// Each test may replace the machine's adapters; the real list comes back afterwards.
class ZnIPHelperTest : public ::testing::Test {
  protected:
    // An empty source stands for the real adapter list. TearDown also runs after a failed ASSERT,
    // so a replaced list cannot leak into the next test.
    void TearDown() override { winsock::SetAdapterSourceForTesting({}); }

    // The lambda holds its own copy of the list and hands out a fresh one at every read. The
    // helper reads the source twice while it is built, and both reads must agree.
    static void UseAdapters(std::vector<AdapterDescription> adapters) {
        winsock::SetAdapterSourceForTesting([adapters] { return adapters; });
    }
};

// ASSERT_NE needs a void function and leaves only this helper on failure; the calling test carries
// on with its next line.
void ExpectLoopback(const IP_ADAPTER_INFO* entry) {
    ASSERT_NE(entry, nullptr);
    EXPECT_STREQ(entry->AdapterName, "Loopback");
    EXPECT_STREQ(entry->Description, "Dummy Loopback interface");
    EXPECT_EQ(entry->DhcpEnabled, 0u);
    EXPECT_EQ(AddressOf(entry->IpAddressList), "127.0.0.1");
    EXPECT_EQ(MaskOf(entry->IpAddressList), "255.0.0.0");
    EXPECT_EQ(entry->IpAddressList.Next, nullptr);
}

TEST_F(ZnIPHelperTest, MachineAdaptersFollowTheLoopbackEntry) {
    // Read just before the helper takes its snapshot: the comparison holds only while the
    // machine's adapters do not change between the two.
    const std::vector<AdapterDescription> machine = winsock::ReadMachineAdapters();
    TZnIPHelper helper;
    // The loopback entry takes index 0, so machine[i] is found at index i + 1 and the count is one
    // higher than the adapters.
    ASSERT_EQ(helper.Count(), static_cast<std::int32_t>(machine.size()) + 1);
    ExpectLoopback(helper.GetAdapter(0));
    for (std::size_t i = 0; i < machine.size(); ++i) {
        const IP_ADAPTER_INFO* adapter = helper.GetAdapter(static_cast<std::int32_t>(i + 1));
        EXPECT_EQ(std::string(adapter->AdapterName), machine[i].name);
        // front() relies on a described adapter having at least one address.
        EXPECT_EQ(AddressOf(adapter->IpAddressList), machine[i].addresses.front().address);
        // The machine's own loopback never appears among the adapters.
        EXPECT_NE(AddressOf(adapter->IpAddressList), "127.0.0.1");
    }
}

TEST_F(ZnIPHelperTest, AdaptersInPlatformOrderWithClampedIndexes) {
    UseAdapters({
        {"eth0", "Wired", {{"192.168.1.10", "255.255.255.0"}, {"10.1.0.1", "255.255.0.0"}}},
        {"wlan0", "Wireless", {{"0.0.0.0", "0.0.0.0"}}},
    });
    TZnIPHelper helper;
    ASSERT_EQ(helper.Count(), 3);
    ExpectLoopback(helper.GetAdapter(0));

    const IP_ADAPTER_INFO* wired = helper.GetAdapter(1);
    EXPECT_STREQ(wired->AdapterName, "eth0");
    EXPECT_STREQ(wired->Description, "Wired");
    EXPECT_EQ(AddressOf(wired->IpAddressList), "192.168.1.10");
    EXPECT_EQ(MaskOf(wired->IpAddressList), "255.255.255.0");
    ASSERT_NE(wired->IpAddressList.Next, nullptr);
    EXPECT_EQ(AddressOf(*wired->IpAddressList.Next), "10.1.0.1");
    EXPECT_EQ(MaskOf(*wired->IpAddressList.Next), "255.255.0.0");
    EXPECT_EQ(wired->IpAddressList.Next->Next, nullptr);

    const IP_ADAPTER_INFO* wireless = helper.GetAdapter(2);
    EXPECT_STREQ(wireless->AdapterName, "wlan0");
    EXPECT_EQ(AddressOf(wireless->IpAddressList), "0.0.0.0");
    // The records are linked in the order of their indexes, and the last one ends the chain with
    // null.
    EXPECT_EQ(wired->Next, wireless);
    EXPECT_EQ(wireless->Next, nullptr);

    // With three records, indexes outside 0 to 2 give the last one, negative ones too: -1 leads to
    // wlan0, not to the loopback entry at 0. Pointers are compared, so it must be the very same
    // record.
    for (std::int32_t index : {-1, 3, 4, INT_MAX, INT_MIN}) {
        EXPECT_EQ(helper.GetAdapter(index), wireless) << index;
    }
}

TEST_F(ZnIPHelperTest, WithoutAdaptersOnlyTheLoopbackEntry) {
    UseAdapters({});
    TZnIPHelper helper;
    EXPECT_EQ(helper.Count(), 1);
    ExpectLoopback(helper.GetAdapter(0));
    // With a single record the last one is the loopback entry itself, so clamping still has
    // something to return.
    EXPECT_EQ(helper.GetAdapter(-1), helper.GetAdapter(0));
    EXPECT_EQ(helper.GetAdapter(1), helper.GetAdapter(0));
}

TEST_F(ZnIPHelperTest, AdapterAppearingBetweenTheTwoReadsLeavesOneEmptyRecord) {
    int reads = 0;
    // The first read reports eth0 alone, later ones eth0 and eth1, as if an adapter came up in
    // between.
    winsock::SetAdapterSourceForTesting([&reads] {
        std::vector<AdapterDescription> adapters{{"eth0", "Wired", {{"10.0.0.2", "255.0.0.0"}}}};
        if (++reads > 1) {
            adapters.push_back({"eth1", "Hot-plugged", {{"10.0.0.3", "255.0.0.0"}}});
        }
        return adapters;
    });
    TZnIPHelper helper;
    // One read finds the size, the second fills the records. Room was made for one adapter but two
    // are now there, so the second call has too little space and writes nothing. The count is
    // still 2: loopback plus one blank record.
    EXPECT_EQ(reads, 2);
    ASSERT_EQ(helper.Count(), 2);
    const IP_ADAPTER_INFO* empty = helper.GetAdapter(1);
    EXPECT_STREQ(empty->AdapterName, "");
    EXPECT_EQ(AddressOf(empty->IpAddressList), "");
    EXPECT_EQ(empty->Next, nullptr);
}

TEST_F(ZnIPHelperTest, AdapterRecordsNeedTheirSizeAndLongNamesAreCut) {
    UseAdapters({{std::string(400, 'n'), std::string(200, 'd'), {{"10.0.0.2", "255.0.0.0"}}}});
    std::uint32_t size = 0;
    // A null buffer with size 0 is how a caller asks for the space needed.
    EXPECT_EQ(winsock::GetAdaptersInfo(nullptr, &size), winsock::ERROR_BUFFER_OVERFLOW);
    ASSERT_GE(size, sizeof(IP_ADAPTER_INFO));
    // Without a size pointer there is nowhere to report the space needed, so this is a different
    // error from a short buffer.
    EXPECT_EQ(winsock::GetAdaptersInfo(nullptr, nullptr), winsock::ERROR_INVALID_PARAMETER);

    // Too small by one byte: nothing is written.
    std::vector<std::byte> buffer(size);
    std::uint32_t tooSmall = size - 1;
    EXPECT_EQ(
        winsock::GetAdaptersInfo(reinterpret_cast<IP_ADAPTER_INFO*>(buffer.data()), &tooSmall),
        winsock::ERROR_BUFFER_OVERFLOW);
    // The needed size replaces the one offered, so a caller can allocate and try again.
    EXPECT_EQ(tooSmall, size);
    EXPECT_EQ(buffer, std::vector<std::byte>(size));

    TZnIPHelper helper;
    ASSERT_EQ(helper.Count(), 2);
    // The 400 and 200 characters are cut to 259 and 131, which leaves the last char of the 260 and
    // 132 char fields for the closing NUL.
    EXPECT_EQ(std::string(helper.GetAdapter(1)->AdapterName), std::string(259, 'n'));
    EXPECT_EQ(std::string(helper.GetAdapter(1)->Description), std::string(131, 'd'));
}

TEST(TAddrMaskList, OwnsItsRecordsAndChecksIndexes) {
    // Freeing is checked by the address sanitizer build: every record here must be released.
    TAddrMaskList list;
    // Add takes ownership and returns the index of the new record.
    EXPECT_EQ(list.Add(std::make_unique<TAddrMask>(TAddrMask{"10.0.0.1", "255.0.0.0"})), 0);
    EXPECT_EQ(list.Add(std::make_unique<TAddrMask>(TAddrMask{"10.0.0.2", "255.255.0.0"})), 1);
    EXPECT_EQ(list.Add(std::make_unique<TAddrMask>(TAddrMask{"10.0.0.3", "255.255.255.0"})), 2);
    EXPECT_EQ(list.Items(1)->Address, "10.0.0.2");
    EXPECT_EQ(list.Items(1)->Mask, "255.255.0.0");
    EXPECT_THROW(list.Items(3), EListError);
    EXPECT_THROW(list.Items(-1), EListError);

    list.Delete(0);
    EXPECT_EQ(list.Items(0)->Address, "10.0.0.2");
    // Extract takes the record out without freeing it; the caller owns it from here. Three records
    // less one deleted and one extracted leave one.
    std::unique_ptr<TAddrMask> extracted = list.Extract(0);
    EXPECT_EQ(extracted->Address, "10.0.0.2");
    EXPECT_EQ(list.Count(), 1);
    list.Clear();
    EXPECT_EQ(list.Count(), 0);
    list.Add(std::make_unique<TAddrMask>(TAddrMask{"10.0.0.4", "255.0.0.0"}));
}  // the last record goes with the list

TEST(GetLocalAddress, GivesADottedAddressNeverAName) {
    const std::string address = GetLocalAddress();
    EXPECT_NE(address, "<NLF>");
    if (!address.empty()) {
        // An empty text is accepted as the answer. The dot is checked as well because inet_addr
        // also takes a bare number such as 12345 as an address.
        EXPECT_NE(winsock::inet_addr(address.c_str()), INADDR_NONE) << address;
        EXPECT_NE(address.find('.'), std::string::npos) << address;
    }
}

}  // namespace
}  // namespace kelvo
