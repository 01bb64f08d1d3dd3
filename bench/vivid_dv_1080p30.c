/* Sets vivid (or any V4L2 device with a DV-timings input) to its first input that takes DV timings, at
   1920x1080 progressive 30 Hz (CEA-861), so that recorders find a 1080p30 camera: vivid's webcam input
   gives 1920x1080 at 5 frames a second at most. The input and timings stay with the device.
     vivid_dv_1080p30 [/dev/video0] */
#include <fcntl.h>
#include <linux/v4l2-dv-timings.h>
#include <linux/videodev2.h>
#include <stdio.h>
#include <string.h>
#include <sys/ioctl.h>
#include <unistd.h>

int main(int argc, char** argv) {
  const char* node = argc > 1 ? argv[1] : "/dev/video0";
  int fd = open(node, O_RDWR);
  if (fd < 0) return perror(node), 1;
  struct v4l2_input in;
  for (in.index = 0;; ++in.index) {
    if (ioctl(fd, VIDIOC_ENUMINPUT, &in) != 0) return fprintf(stderr, "%s: no DV-timings input\n", node), 1;
    if (in.capabilities & V4L2_IN_CAP_DV_TIMINGS) break;
  }
  int index = (int)in.index;
  if (ioctl(fd, VIDIOC_S_INPUT, &index) != 0) return perror("VIDIOC_S_INPUT"), 1;
  struct v4l2_dv_timings t = V4L2_DV_BT_CEA_1920X1080P30;
  if (ioctl(fd, VIDIOC_S_DV_TIMINGS, &t) != 0) return perror("VIDIOC_S_DV_TIMINGS"), 1;
  struct v4l2_format f;
  memset(&f, 0, sizeof(f));
  f.type = V4L2_BUF_TYPE_VIDEO_CAPTURE;
  if (ioctl(fd, VIDIOC_G_FMT, &f) == 0) {
    f.fmt.pix.pixelformat = V4L2_PIX_FMT_YUYV;
    ioctl(fd, VIDIOC_S_FMT, &f);
  }
  printf("%s: input %d (%s), %ux%u YUYV at 30 Hz\n", node, index, (const char*)in.name, f.fmt.pix.width,
         f.fmt.pix.height);
  close(fd);
  return 0;
}
