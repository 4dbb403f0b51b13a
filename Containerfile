# An image of the static build and nothing else: no shell, no C library.
# Its context is an install of the static build (the `image` target of the
# static preset makes both). Run it with the folder of the videos mounted
# on /data, where it starts:
#   podman run --rm -v "$PWD:/data" luma-extract:1.0.0 in.yuv out.luma
FROM scratch
COPY bin/luma-extract /luma-extract
COPY share/doc/luma-extract/LICENSE /LICENSE
WORKDIR /data
ENTRYPOINT ["/luma-extract"]
