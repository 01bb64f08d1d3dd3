// The V4L2 part of the driver list (v4l2_devices.cpp).
//
// Listing. ListV4l2Drivers answers the devices in device-number order (video0, video1, ... video10).
// Name: the card name; version: the driver's name and version and the device path ("uvcvideo 6.1.0
// (/dev/video0)"). A device that vanished while this process used it keeps its place in later lists,
// with a factory that fails to open, so that the indices of the devices after it do not move and a
// reconnect of that index fails instead of silently opening another device; when a device of that path
// can be opened again, it takes the place back.
//
// Two process-wide caches make this cheap and stable: the answers of nodes asked lately (a node whose
// device number, inode and change time are unchanged is asked again only after two seconds), and the
// devices that vanished while in use.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tessaron/video_devices.h"

namespace tessaron {

// What VIDIOC_QUERYCAP tells of a device node.
struct V4l2DeviceInfo {
  std::string path;
  std::string card;
  std::string driver;
  std::string busInfo;
  uint32_t version = 0;
  uint32_t deviceCaps = 0;
};

// True when path is a capture-capable V4L2 node with mmap streaming; fills info. *error receives
// errno of a failed open (ENODEV for a node whose device is gone), or 0.
bool QueryV4l2CaptureDevice(const std::string& path, V4l2DeviceInfo* info, int* error = nullptr);

// The driver's version text for a device.
std::string V4l2VersionText(const V4l2DeviceInfo& info);

// The /dev/video* nodes, in device-number order, capture-capable or not.
std::vector<std::string> ListV4l2DeviceNodes(const std::string& directory = "/dev");

// Fills info from VIDIOC_QUERYCAP of an open node (device_caps where the driver gives them). False when
// the node does not answer.
bool ReadV4l2Capability(int fd, const std::string& path, V4l2DeviceInfo* info);

// A device in use vanished: it keeps its place in later lists (as an entry that fails to open until a
// device of that path can be opened again), and its cached answer is dropped.
void NoteV4l2DeviceGone(const V4l2DeviceInfo& info);

// V4L2_BUF_TYPE_VIDEO_CAPTURE, or _MPLANE for a device that captures multi-planar only.
uint32_t V4l2CaptureBufferType(uint32_t deviceCaps);

// Every format of the node (capturable by this library or not) with its sizes and frame intervals, and
// the current format and interval (current may be null). 0, or the -errno that cut the listing short
// (-ENODEV: the device went away meanwhile); *formats is then empty.
int QueryV4l2Formats(int fd, uint32_t bufferType, std::vector<VideoFormat>* formats,
                     VideoCurrentFormat* current);

}  // namespace tessaron
