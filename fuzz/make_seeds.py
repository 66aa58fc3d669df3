#!/usr/bin/env python3
"""Writes the seed corpus of every fuzz target into fuzz/corpus/<target>/.

The text targets' seeds are readable files; the binary ones (number, access_line, remote_ip) are
packed here so their layout is documented in one place. Run it again after changing a layout.
"""
import math
import os
import struct
import sys

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")


def write(target, name, data):
    d = os.path.join(ROOT, target)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode())


STAT_EARLY = "cpu  100 0 50 800 50 0 0 0 0 0\ncpu0 50 0 25 400 25 0 0 0 0 0\ncpu1 50 0 25 400 25 0 0 0 0 0\nintr 1 2 3\n"
STAT_LATE = "cpu  150 0 75 875 50 0 0 0 0 0\ncpu0 75 0 37 437 25 0 0 0 0 0\ncpu1 75 0 38 438 25 0 0 0 0 0\nintr 1 2 3\n"
write("stat_line", "fifty_percent", STAT_EARLY + "\0" + STAT_LATE)
write("stat_line", "seven_counters", "cpu 1 2 3 4 5 6 7\n\0cpu 2 2 3 5 5 6 7\n")
write("stat_line", "eleven_counters", "cpu 1 2 3 4 5 6 7 8 9 10 11\n\0cpu 9 2 3 4 5 6 7 8 9 10 11\n")
write("stat_line", "idle_went_back", "cpu 10 0 0 100 0 0 0\n\0cpu 20 0 0 50 0 0 0\n")
write("stat_line", "not_cpu_first", "intr 1 2 3\ncpu 1 2 3 4 5 6 7\n\0cpu 1 2 3 4 5 6 7\n")
write("stat_line", "unterminated", "cpu 1 2 3 4 5 6 7\0cpu 1 2 3 4 5 6 7\n")
write("stat_line", "float_forms", "cpu 1e3 +2 3.5 0x10 inf nan 1e400\n\0cpu\t1\v2\f3\r4 5 6 7\n")
write("stat_line", "short_line", "cpu 1 2 3\n\0cpu0 1 2 3 4 5 6 7\n")

MEMINFO = """MemTotal:        8048284 kB
MemFree:          401284 kB
MemAvailable:    5283016 kB
Buffers:          288964 kB
Cached:          4412836 kB
SwapCached:         1204 kB
Active:          3815740 kB
Inactive:        3150812 kB
Active(anon):    2106740 kB
Inactive(anon):   287108 kB
Active(file):    1709000 kB
Inactive(file):  2863704 kB
Unevictable:       32820 kB
SwapTotal:       2097148 kB
SwapFree:        2090492 kB
Dirty:               372 kB
Shmem:            120332 kB
SReclaimable:     314644 kB
SUnreclaim:        95380 kB
Committed_AS:    6735348 kB
HugePages_Total:       0
HugePages_Free:        0
Hugepagesize:       2048 kB
DirectMap4k:      321460 kB
"""
write("meminfo", "typical", MEMINFO)
write("meminfo", "small_sums", "MemTotal: 160 kB\nMemFree: 20 kB\nBuffers: 5 kB\nCached: 60 kB\nSReclaimable: 4 kB\n")
write("meminfo", "bad_value", "MemTotal: 160 kB\nMemFree:\t12x kB\n")
write("meminfo", "kb_inside", "MemTotal: 1 kB2\nHugePages_Total: 16\nBuffers: kB\n")
write("meminfo", "two_colons", "MemTotal: 1: 2 kB\nCached: 18446744073709551616 kB\n")
write("meminfo", "wraps", "MemFree: 20 kB\nCached: 18014398509481983 kB\nMemTotal: 1 kB")

NETDEV_HEAD = ("Inter-|   Receive                                                |  Transmit\n"
               " face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed\n")
write("netdev", "typical", NETDEV_HEAD +
      "    lo: 1234567 8901 0 0 0 0 0 0 1234567 8901 0 0 0 0 0 0\n"
      "  eth0: 987654321 123456 1 2 3 4 5 6 123456789 65432 7 8 9 10 11 12\n")
write("netdev", "max_counter", NETDEV_HEAD +
      "eth0: 18446744073709551615 1 2 3 4 0 0 0 18446744073709551615 5 6 7 8 0 0 0\n"
      "eth1: 18446744073709551616 1 2 3 4 0 0 0 1 5 6 7 8 0 0 0\n")
write("netdev", "colon_in_name", NETDEV_HEAD + "veth:a:b: 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15 16\nno colon here\n   : 1 2\n")
write("netdev", "bad_third", NETDEV_HEAD +
      "a: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\nb: 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2\nc: 3 -3 3 3 3 3 3 3 3.5 3 3 3 3 3 3 3\n")
write("netdev", "headers_only", NETDEV_HEAD)
write("netdev", "short_line", NETDEV_HEAD + "eth0: 1 2 3\n")

write("loadavg", "typical", "0.52 0.58 0.59 1/1234 5678\n")
write("loadavg", "tabs_no_newline", "1.5\t\t2.25   3   4/5 6")
write("loadavg", "two_fields", "1 2\n")
write("loadavg", "not_number", "1 x 3 4/5 6\n")
write("loadavg", "number_forms", "1e2 -0.5 0x1p3 1/2 3\n")

for name, data in {
    "plain": b"/host/proc\0stat",
    "trailing_slash": b"/host/proc/\0stat",
    "slash_runs": b"//srv//proc\0stat",
    "dot_dot": b"/a/../b\0stat",
    "root": b"/\0stat",
    "relative": b"proc\0stat",
    "dot": b".\0stat",
    "default": b"\0net/dev",
    "climbing": b"../..\0a\0..\0..\0b/./c/",
    "empty_leading": b"\0\0\0",
    "no_elements": b"/x//y/",
}.items():
    write("path_clean", name, data)

# number: Cpu, then three loads, then the thirteen integer members.
def doc(cpu, loads=None, ints=()):
    out = struct.pack("<d", cpu)
    if loads is not None:
        out += struct.pack("<3d", *loads)
        out += b"".join(struct.pack("<Q", v) for v in ints)
    return out

below_1e21 = math.nextafter(1e21, 0)
write("number", "zero", doc(0.0))
write("number", "hundred", doc(100.0))
write("number", "third", doc(100 / 3))
write("number", "loads_edges", doc(12.5, (0.000001, 0.0000001, 1e21)))
write("number", "below_1e21", doc(-0.0, (below_1e21, 5e-324, 1.5e-7), [2**64 - 1] * 13))
write("number", "nan", doc(float("nan")))
write("number", "inf_load", doc(1.0, (1.0, float("-inf"), 2.0)))

# access_line: flags, peer[16], status, Content-Length, latency*2, bytes_out, clock ns, offset
# minutes, then id, host, method, uri, user agent, X-Forwarded-For, X-Real-Ip, error (NUL apart).
def entry(flags, peer, status, clen, latency, out, clock, offset, strings):
    block = struct.pack("<B16sxH4xQQQQi4x", flags, peer, status - 100, clen, latency * 2, out,
                        clock, offset)
    return block + b"\0".join(strings)

write("access_line", "get", entry(2, bytes([127, 0, 0, 1]), 200, 0, 850, 186,
                                  1767225600123456789, 60,
                                  [b"", b"localhost:1323", b"GET", b"/", b"curl/8.0", b"", b"", b""]))
write("access_line", "not_found", entry(0, bytes([10, 0, 0, 1]), 404, 0, 61500000000, 24,
                                        1767225600000000000, 0,
                                        [b"r1", b"h", b"GET", b"/missing?pretty", b"a\"b", b"203.0.113.7, 10.0.0.1",
                                         b"", b"code=404, message=Not Found"]))
write("access_line", "hostile", entry(3, bytes([0xFE, 0x80] + [0] * 13 + [1]), 500, 5, 3600000000000, 0,
                                      0, -330,
                                      [b"\x1b[31m", b"\xff\xfe", b"G\tT", b"/\xe2\x80\xa8<&>", b"\\\n\r",
                                       b"[fd00::1], 1", b"[fd00::2]", b"\xed\xa0\x80\xc0\x80"]))

# remote_ip: family byte (bit 0: IPv6), address bytes, X-Forwarded-For, NUL, X-Real-Ip.
write("remote_ip", "v4_xff", b"\0" + bytes([127, 0, 0, 1]) + b"203.0.113.7, 10.0.0.1")
write("remote_ip", "v4_untrusted", b"\0" + bytes([8, 8, 8, 8]) + b"203.0.113.7\0" + b"1.2.3.4")
write("remote_ip", "v6_real_ip", b"\1" + bytes([0xFD] + [0] * 14 + [1]) + b"\0[fd00::2]")
write("remote_ip", "v6_mapped", b"\1" + bytes([0] * 10 + [0xFF, 0xFF, 192, 168, 1, 2]) + b",10.0.0.1")
write("remote_ip", "v6_loopback", b"\1" + bytes([0] * 15 + [1]) + b" [fd00::1] , x\0y")

# request_front: mode byte (bit 0: the status handler faults), then what the client sends.
for name, mode, data in [
    ("get", 0, b"GET / HTTP/1.1\r\nHost: localhost:1323\r\nUser-Agent: curl/8.0\r\n\r\n"),
    ("pipelined", 0, b"GET / HTTP/1.1\r\nHost: a\r\n\r\nHEAD / HTTP/1.1\r\nHost: a\r\n\r\n"
                     b"OPTIONS / HTTP/1.1\r\nHost: a\r\n\r\nGET /missing?pretty HTTP/1.1\r\n\r\n"),
    ("post_body", 0, b"POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\nhelloGET // HTTP/1.0\r\n\r\n"),
    ("chunked", 0, b"PUT /%2F HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=1\r\nhello\r\n0\r\nTrailer: x\r\n\r\n"),
    ("options_star", 0, b"OPTIONS * HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc"),
    ("fault", 1, b"GET /?pretty HTTP/1.1\r\nX-Request-Id: r1\r\nX-Forwarded-For: [fd00::1], 1\r\n\r\nget / HTTP/1.1\r\n\r\n"),
    ("malformed", 0, b"GET / HTTP/1.1\r\nBad Header\r\n\r\n"),
    ("leading_empty_lines", 0, b"\r\n\r\nGET / HTTP/1.1\r\nHost: a\r\n\r\n"),
    ("te_not_chunked", 0, b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\nGET /s HTTP/1.1\r\nHost: a\r\n\r\n"),
    ("te_and_length", 0, b"POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: gzip, chunked\r\nContent-Length: 3\r\n\r\n0\r\n\r\n"),
    ("te_http10", 0, b"POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    ("two_hosts", 0, b"GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n"),
    ("hostile_values", 0, b"GET /\xff\x01 HTTP/1.1\r\nUser-Agent: \"\\<\x7f\xe2\x80\xa8\r\nHost: \xc0\x80\r\n\r\n"),
]:
    write("request_front", name, bytes([mode]) + data)
    # request_head: two bytes giving where the bytes are cut into two deliveries.
    write("request_head", name, struct.pack(">H", 20) + data)


DISKSTATS = """   7       0 loop0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0
 254       0 vda 106923 15106 6254762 110454 131740 54435 42878064 378836 0 76780 511376 68813 147 28959320 20853 7578 1231
 254       1 vda1 100 0 200 10 0 0 0 0 0 10 10 0 0 0 0 0 0
 253       0 zram0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0
"""
write("diskstats", "typical", DISKSTATS)
write("diskstats", "old_kernel", "   8 0 sda 5 1 16 7 3 2 24 9 0 12 16\n   8 16 sdb 1 2 3 4 5 6 7 8 0 10 11 1 2 3 4\n")
write("diskstats", "repeated_and_odd", "8 0 sda 1 1 1 1 1 1 1 1 1 1 1\n8 0 sda 2 2 2 2 2 2 2 2 2 2 2\n8 1 we\"ird\\\\ 1 1 1 1 1 1 1 1 1 1 1\n\n")
write("diskstats", "bad_counter", "254 0 vda 1 2 3x 4 5 6 7 8 9 10 11\n")
write("diskstats", "short", "254 0 vda 1 2 3\n254 0\n")

MOUNTINFO = """22 1 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard
23 22 0:21 / /proc rw,nosuid,nodev,noexec,relatime shared:12 - proc proc rw
26 25 0:24 / /dev/shm rw,nosuid,nodev shared:9 - tmpfs tmpfs rw
28 22 254:1 / /boot ro,relatime shared:20 - ext4 /dev/vda1 rw
30 22 0:40 / /home/my\\040files rw,relatime shared:22 - ext4 /dev/mapper/vg-home\\134x rw
34 22 254:3 / /var ro,relatime shared:23 - ext4 /dev/vdc ro,errors=remount-ro
35 22 254:0 / / rw,relatime shared:1 - ext4 /dev/vda rw,discard
"""
write("mountinfo", "typical", MOUNTINFO)
write("mountinfo", "odd_lines", "1 2 3\n22 1 8:1 / /x rw - tmpfs\n22 1 8:1 / /y rw - tmpfs none\n22 1 8:1 / /\\400 - - fuse \\0\n")
write("mountinfo", "no_separator", "22 1 254:0 / / rw,relatime shared:1 ext4 /dev/vda rw\n")

NETDEV_COLLECTOR = """Inter-|   Receive                                                |  Transmit
 face |bytes    packets errs drop fifo frame compressed multicast|bytes    packets errs drop fifo colls carrier compressed
    lo: 1000 10 0 0 0 0 0 0 1000 10 0 0 0 0 0 0
  eth0: 5000 50 1 2 3 4 5 6 7000 70 7 8 9 10 11 12
"""
write("netdev_collector", "typical", NETDEV_COLLECTOR)
write("netdev_collector", "short_line", "a\nb\n  e0: 1 2 3\n")
write("netdev_collector", "repeated_and_odd", "a\nb\n e0: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n e0: 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2\n x:y: 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3 3\n")
# netclass: name, then mtu speed flags dev_id carrier address broadcast duplex ifalias operstate
# ifindex tx_queue_len, NUL apart.
write("netclass", "eth0", "eth0\0" + "1500\n\0-1\n\0" + "0x1003\n\0" + "0x0\n\0" + "1\n\0"
      + "02:fc:00:00:00:01\n\0ff:ff:ff:ff:ff:ff\n\0full\n\0uplink \"a\"\\\n\0up\n\0" + "4\n\0" + "1000\n")
write("netclass", "down", "ifb0\0" + "1500\n\0\0" + "0x82\n\0" + "0x0\n")
write("netclass", "odd_values", "we\"ird\0" + "x\0 12 \0" + "0x\0" + "-0x1\0" + "99999999999999999999\0\xff\0\0\0\n\n\0up")
# The collectors' files. netstat: a netstat or snmp file, NUL, an snmp6 file.
NETSTAT = ("TcpExt: SyncookiesSent SyncookiesRecv ListenOverflows ListenDrops TCPTimeouts\n"
           "TcpExt: 0 0 3 4 2\n"
           "IpExt: InNoRoutes InOctets OutOctets\nIpExt: 0 221821675 31822676\n")
SNMP = ("Ip: Forwarding DefaultTTL InReceives\nIp: 2 64 4975\n"
        "Tcp: RtoAlgorithm RtoMin RtoMax MaxConn ActiveOpens CurrEstab InErrs\n"
        "Tcp: 1 200 120000 -1 102 0 0\n"
        "Udp: InDatagrams NoPorts InErrors OutDatagrams RcvbufErrors SndbufErrors\nUdp: 42 20 0 63 0 0\n")
SNMP6 = "Ip6InReceives                   \t21\nIp6InOctets \t7256\nIcmp6InMsgs\t1\nUdp6NoPorts 0\nUdpLite6InErrors 0\n"
write("netstat", "netstat", NETSTAT + "\0" + SNMP6)
write("netstat", "snmp", SNMP + "\0")
write("netstat", "mismatch", "Tcp: A B C\nTcp: 1 2\n\0Ip6 1\n")
write("netstat", "no_values", "TcpExt: SyncookiesSent\n\0Icmp6InErrors 1 2\n")
write("netstat", "odd_names", "Udp-x: InErrors\nUdp-x: 5\n\0Ip6: 4\nnot_ipv six\n")
write("vmstat", "typical", "nr_free_pages 312\npgpgin 2065341\npgpgout 3132988\npswpin 0\npswpout 0\n"
      "pgfault 16964125\npgmajfault 1557\noom_kill 0\nthp_fault_alloc 0\nnuma_hint_faults 0\n")
write("vmstat", "odd", "pgfault 1\npgfault 2\npgmajfault -3\npg.fault 4\npgpgin 1 2\n")
write("sockstat", "v4", "sockets: used 229\nTCP: inuse 4 orphan 1 tw 2 alloc 7 mem 3\nUDP: inuse 5 mem 8\n"
      "UDPLITE: inuse 0\nRAW: inuse 1\nFRAG: inuse 0 memory 0\n")
write("sockstat", "v6", "TCP6: inuse 2\nUDP6: inuse 3\nUDPLITE6: inuse 0\nRAW6: inuse 0\nFRAG6: inuse 0 memory 0\n")
write("sockstat", "odd", "TCP: inuse 1 inuse 2 newkey 9\nTCP inuse\n: x 1\n")
SOFTNET_LINE = "0000bad4 00000000 00000001 " + " ".join(["00000000"] * 9) + " 00000000 00000000\n"
write("softnet", "typical", SOFTNET_LINE * 2 + "ffffffff 00000002 0000000a 00000000 00000000 00000000 00000000 00000000 00000000\n")
write("softnet", "short", "0000bad4 00000000\n")
UDP_HEAD = "   sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode ref pointer drops            \n"
write("udp_queues", "two_sockets", UDP_HEAD +
      "  104: 00000000:0044 00000000:0000 07 00000100:00000020 00:00000000 00000000     0        0 17455 2 0000000000000000 0\n"
      "  305: 0100007F:0035 00000000:0000 07 00000001:0000000A 00:00000000 00000000   101        0 16110 2 0000000000000000 0\n")
write("udp_queues", "odd", UDP_HEAD + "  1: a b c ffffffffffffffff:1\n  2: a b c 1:1:1\n")
CT_HEAD = "entries  clashres found new invalid ignore delete chainlength insert insert_failed drop early_drop icmp_error  expect_new expect_create expect_delete search_restart\n"
write("conntrack", "two_cpus", CT_HEAD + ("0000002a  00000001 00000002 00000000 00000003 00000004 00000000 00000000 "
                                           "00000005 00000006 00000007 00000008 00000000  00000000 00000000 00000000 00000009\n") * 2)
write("conntrack", "renamed", "found invalid ignore insert insert_failed drop early_drop search_restart found\n1 2 3 4 5 6 7 8 9\n")
ARP_HEAD = "IP address       HW type     Flags       HW address            Mask     Device\n"
write("arp", "two_devices", ARP_HEAD + "192.0.2.1        0x1         0x2         02:fc:00:00:00:05     *        eth0\n"
      "198.51.100.3     0x1         0x2         02:fc:00:00:01:09     *        wlan0\n"
      "192.0.2.7        0x1         0x0         00:00:00:00:00:00     *        eth0\n")
write("arp", "short", ARP_HEAD + "192.0.2.9 0x1 0x2 02:fc:00:00:00:06 eth0\n")
write("pressure", "io", "some avg10=0.00 avg60=0.08 avg300=0.23 total=8692672\nfull avg10=0.00 avg60=0.06 avg300=0.20 total=8376989\n")
write("pressure", "odd", "some total=1 total=2\nnew avg10=1\nfull avg10=0.00\n")
# textfile: one or two text files, NUL apart.
TEXTFILE = """# HELP backup_last_success_seconds When the backup last succeeded.
# TYPE backup_last_success_seconds gauge
backup_last_success_seconds{job="db"} 1.7e9
backup_bytes_total{job="db",path="/srv/a \\"b\\"\\\\"} 18446744073709551615
# TYPE latency_seconds histogram
latency_seconds_bucket{le="0.5"} 3
latency_seconds_bucket{le="+Inf"} 4
latency_seconds_sum 1.25
latency_seconds_count 4
# TYPE rpc summary
rpc{quantile="0.99"} NaN
rpc_sum -Inf
rpc_count 0
"""
write("textfile", "typical", TEXTFILE)
write("textfile", "merged", "# TYPE up gauge\nup{job=\"a\"} 1\n\0# TYPE up gauge\nup{job=\"b\"} 0\n")
write("textfile", "clashes", "# TYPE up gauge\nup 1\nh_count 2\n\0# TYPE up counter\nup 1\nnode_load1 3\n"
      "# TYPE h histogram\nh_count 1\n")
write("textfile", "odd", "x{a=\"1\",} 1 123\ny +inf\nz\t-0\n# HELP z a\\\\b\\nc\nnolf 1")

MDSTAT = """Personalities : [raid1] [raid6] [raid5] [raid4]
md1 : active raid5 sdf1[4] sde1[2](F) sdd1[1] sdc1[0]
      5860267008 blocks super 1.2 level 5, 512k chunk, algorithm 2 [3/2] [UU_]
      [==>..................]  recovery = 12.6% (369479680/2930133504) finish=305.7min speed=139580K/sec
      bitmap: 2/22 pages [8KB], 65536KB chunk

md3 : active raid10 sdl[3] sdk[2] sdj[1] sdi[0]
      1953262592 blocks super 1.2 512K chunks 2 near-copies [4/4] [UUUU]
      [=>...................]  check =  5.1% (99901440/1953262592) finish=182.3min speed=169410K/sec

md127 : inactive sdt[1](S) sds[0](S)
      2097024 blocks super external:imsm

unused devices: <none>
"""
write("mdstat", "typical", MDSTAT)
write("mdstat", "waiting", "md6 : active raid1 sdr[2](S) sdq[0]\n      1048512 blocks [2/1] [U_]\n        resync=DELAYED\n"
      "md4 : active raid0 sdn[1] sdm[0](F)\n      19 blocks super 1.2 512k chunks\nmd10 : inactive\n")
write("mdstat", "odd", "md0 : degraded raid1 sda[0]\nmd1 : active\n      x blocks\n      [99999999999999999999/1]\n")

write("rpc_stats", "server", "rc 0 6 18622\nfh 0 0 0 0 0\nio 157286400 72089600\n"
      "th 8 0 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000 0.000\nnet 18628 0 18628 6\n"
      "rpc 18628 3 1 2 0\nproc3 22 2 112 0 2719 111 0 0 0 0 0 0 0 0 0 0 0 27 216 0 2 1 0\n"
      "proc4 2 2 16583\nproc4ops 8 0 0 0 1 2 3 4 5\nwdeleg_getattr 0\n")
write("rpc_stats", "client", "net 18 3 15 7\nrpc 1218785755 374636 1218815394\n"
      "proc2 18 " + " ".join(["0"] * 18) + "\nproc4 4 1 2 3 4\n")
write("rpc_stats", "odd", "rc 1 x 3\nnet 1\nnet 2 2\nth 5 0.5 -1\n")
# scrape: stat, meminfo, net/dev and mountinfo, NUL apart; files after the last part are absent.
write("scrape", "typical", STAT_EARLY + "\0" + MEMINFO + "\0" + NETDEV_COLLECTOR + "\0" + MOUNTINFO)
write("scrape", "repeated_keys", STAT_EARLY + "cpu0 1 1 1 1 1 1 1\n\0"
      + "Active(anon): 1 kB\nActive_anon: 2 kB\nMemFree: 3 kB\nMemFree: 4\nMemFree: 5 kB\n\0"
      + NETDEV_COLLECTOR + "  eth0: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n\0" + MOUNTINFO)
write("scrape", "odd_names", b"cpu 1 2 3 4 5 6 7\n\0"
      + b"Odd\xff(key\"): 1 kB\nWith space: 2\n\0"
      + b"a\nb\n e\"\\\xc3\x28: 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1 1\n"
      + b" \xe2\x82\xac0: 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2 2\n\0"
      + b"22 1 8:1 / /a\\012b rw - ext4 dev\\042q\xff rw\n")
write("scrape", "bad_values", "cpu x\n\0MemTotal: 12x kB\n\0a\nb\n e0: 1 2\n\0")
write("scrape", "stat_only", STAT_LATE)

if __name__ == "__main__":
    sys.exit(0)
