# The service's container image, in two stages:
#   build:   Debian 12 with the toolchain and the libraries (installed by
#            scripts/setup --build-only), the server built in Release;
#   runtime: Debian 12 slim with the shared libraries the server links and
#            nothing else, run as an unprivileged user.
#
#   podman build -t portal .       (or docker build)
#   podman run -p 8080:8080 -e PORTAL_DB_POSTGRES_DSN='host=... user=... password=...' portal -migrate
#
# The configuration is /etc/portal/config.toml (deploy/config.toml), named by
# PORTAL_CONFIG; any single key can be overridden by its PORTAL_... variable.

FROM docker.io/library/debian:12 AS build
ENV DEBIAN_FRONTEND=noninteractive
# npm fetches the viewer's assets over HTTPS.
RUN apt-get update -q && apt-get install -y -q --no-install-recommends ca-certificates \
 && rm -rf /var/lib/apt/lists/*
# The source lives where the server will look for its files: /opt/portal is
# the project root compiled into the binary.
WORKDIR /opt/portal
# Dependencies first, so that a change of the sources does not install them again.
COPY scripts/setup scripts/install-packages scripts/
COPY package.json package-lock.json ./
# Behind a proxy that inspects TLS, npm needs the proxy's certificate: hand
# the build a CA bundle that holds it as the secret "ca"
# (--secret id=ca,src=/etc/ssl/certs/ca-certificates.crt). Without it npm
# trusts the image's own certificates.
RUN --mount=type=secret,id=ca \
    if [ -s /run/secrets/ca ]; then export NPM_CONFIG_CAFILE=/run/secrets/ca; fi \
 && PORTAL_NPM_CACHE=0 bash scripts/setup --build-only
# The sources the server is built from (a new top-level source folder goes
# here too), so that a change elsewhere keeps the compiled layer.
COPY CMakeLists.txt main.cpp ./
COPY cmake cmake
COPY platform platform
COPY utils utils
COPY config config
COPY app app
COPY assembly assembly
COPY docs docs
RUN cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DPORTAL_TESTS=OFF >/dev/null \
 && cmake --build build --target server

FROM docker.io/library/debian:12-slim
ENV DEBIAN_FRONTEND=noninteractive
# What `ldd build/server` names, by package; media-types gives /etc/mime.types
# (the viewer's content types), ca-certificates an object store over HTTPS.
RUN apt-get update -q && apt-get install -y -q --no-install-recommends \
      libboost-json1.81.0 libboost-url1.81.0 libfmt9 libtomlplusplus3 \
      libpq5 libssl3 libbrotli1 libexpat1 zlib1g libgoogle-perftools4 \
      media-types ca-certificates \
 && rm -rf /var/lib/apt/lists/* /var/cache/apt/* /var/log/apt /var/log/dpkg.log \
 && groupadd --system --gid 10001 portal \
 && useradd --system --uid 10001 --gid portal --home-dir /opt/portal --no-create-home \
      --shell /usr/sbin/nologin portal
COPY --from=build /opt/portal/build/server /usr/local/bin/portal
# Fail the build here, not at the first start, if a library is missing.
RUN ! ldd /usr/local/bin/portal | grep 'not found'
# The start-up banner is read from ./storage of the working folder.
COPY storage/ascii_art.txt /opt/portal/storage/ascii_art.txt
COPY deploy/config.toml /etc/portal/config.toml
ENV PORTAL_CONFIG=/etc/portal/config.toml
WORKDIR /opt/portal
USER portal
EXPOSE 8080
STOPSIGNAL SIGTERM
ENTRYPOINT ["/usr/local/bin/portal"]
