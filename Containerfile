# An image of the static build and nothing else: no shell, no C library;
# only the CA roots that https:// and s3:// inputs need. Its context is an
# install of the static build with its image component (the `image` target
# of the static preset makes both). Run it with the folder of the videos
# mounted on /data, where it starts:
#   podman run --rm -v "$PWD:/data" luma-extract:1.0.0 in.yuv out.luma
FROM scratch
COPY bin/luma-extract /luma-extract
COPY share/doc/luma-extract/LICENSE /LICENSE
COPY share/doc/luma-extract/licenses/ /licenses/
COPY image/ca-certificates.crt /etc/ssl/certs/ca-certificates.crt
COPY image/ca-certificates.txt /licenses/ca-certificates.txt
WORKDIR /data
ENTRYPOINT ["/luma-extract"]
