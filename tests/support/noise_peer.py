#!/usr/bin/python3
"""One end of a Noise handshake and its transport phase, built on dissononce (Debian's
python3-dissononce), an implementation independent of ours. It answers one line per command read
on standard input, every byte string in hexadecimal:

  write HEX   the next handshake message carrying payload HEX, or once the handshake is over a
              transport message sealed with the next implicit nonce; answers the message
  read HEX    the payload of handshake or transport message HEX, or "error" when it fails
  hash        the handshake hash

Usage: noise_peer.py initiator|responder PROTOCOL_NAME PROLOGUE_HEX PSK_HEX|-
Exits 2, naming the package, when dissononce is missing.
"""
import logging
import sys


def main():
    role, name, prologue, psk = sys.argv[1:5]
    try:
        from dissononce.extras.meta.protocol.factory import NoiseProtocolFactory
    except ImportError:
        print("dissononce is missing: install python3-dissononce", file=sys.stderr)
        return 2
    # dissononce logs every step at INFO; the answers must be the only output.
    logging.disable(logging.CRITICAL)
    protocol = NoiseProtocolFactory().get_noise_protocol(name)
    handshake = protocol.create_handshakestate()
    initiator = role == "initiator"
    handshake.initialize(protocol.pattern, initiator, bytes.fromhex(prologue),
                         psks=None if psk == "-" else [bytes.fromhex(psk)])
    send = receive = None

    def finish(cipherstates):
        nonlocal send, receive
        if cipherstates is not None:
            first, second = cipherstates
            send, receive = (first, second) if initiator else (second, first)

    for line in sys.stdin:
        command, _, argument = line.strip().partition(" ")
        data = bytes.fromhex(argument)
        if command == "write":
            if send is None:
                message = bytearray()
                finish(handshake.write_message(data, message))
                answer = bytes(message).hex()
            else:
                answer = send.encrypt_with_ad(b"", data).hex()
        elif command == "read":
            try:
                if receive is None:
                    payload = bytearray()
                    finish(handshake.read_message(data, payload))
                    answer = bytes(payload).hex()
                else:
                    answer = receive.decrypt_with_ad(b"", data).hex()
            except Exception:  # dissononce signals a failed tag with its own exception types
                answer = "error"
        elif command == "hash":
            answer = handshake.symmetricstate.get_handshake_hash().hex()
        else:
            answer = "error"
        print(answer, flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
