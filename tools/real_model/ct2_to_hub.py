#!/usr/bin/env python3
"""Turns a Whisper checkpoint in the CTranslate2 model.bin layout into the
model hub's layout: model.safetensors with the hub's tensor names, all F16.

The CTranslate2 file fuses the self-attention query, key and value projections
into one matrix (and the cross-attention key and value into another); they are
split back row by row. The key projections have no bias in the hub's form, so
the fused bias's key third must be zero and is dropped. Every f16 value is
copied bit for bit.

Usage: ct2_to_hub.py MODEL_BIN OUT_SAFETENSORS
"""
import json
import struct
import sys

F16 = 4  # CTranslate2's element type code for float16


class Reader:
    def __init__(self, data):
        self.data = data
        self.pos = 0

    def take(self, fmt):
        (value,) = struct.unpack_from(fmt, self.data, self.pos)
        self.pos += struct.calcsize(fmt)
        return value

    def string(self):
        n = self.take('<H')  # length including the terminating NUL
        if n == 0 or self.pos + n > len(self.data):
            raise ValueError('bad string at offset %d' % self.pos)
        text = self.data[self.pos:self.pos + n - 1].decode('utf-8')
        self.pos += n
        return text


def read_ct2(path):
    """Returns {name: (shape, dtype, bytes)} and the alias table."""
    with open(path, 'rb') as f:
        data = f.read()
    r = Reader(data)
    version = r.take('<I')
    spec = r.string()
    r.take('<I')  # spec revision
    if spec != 'WhisperSpec' or version < 5:
        raise ValueError('not a Whisper checkpoint: %s version %d' % (spec, version))
    count = r.take('<I')
    tensors = {}
    for _ in range(count):
        name = r.string()
        rank = r.take('<B')
        shape = [r.take('<I') for _ in range(rank)]
        dtype = r.take('<B')
        nbytes = r.take('<I')
        if r.pos + nbytes > len(data):
            raise ValueError('tensor %s runs past the end of the file' % name)
        tensors[name] = (shape, dtype, data[r.pos:r.pos + nbytes])
        r.pos += nbytes
    return tensors


def main(src, dst):
    ct2 = read_ct2(src)
    out = {}

    def f16(name):
        shape, dtype, raw = ct2[name]
        if dtype != F16:
            raise ValueError('%s is not float16 (type %d)' % (name, dtype))
        elems = 1
        for d in shape:
            elems *= d
        if len(raw) != 2 * elems:
            raise ValueError('%s: %d bytes for shape %s' % (name, len(raw), shape))
        return shape, raw

    def put(hub_name, shape, raw):
        out[hub_name] = (list(shape), raw)

    def copy(ct2_name, hub_name):
        shape, raw = f16(ct2_name)
        put(hub_name, shape, raw)

    def split(ct2_prefix, hub_prefix, parts):
        """Splits a fused projection into len(parts) equal row blocks."""
        wshape, w = f16(ct2_prefix + '/weight')
        bshape, b = f16(ct2_prefix + '/bias')
        n = len(parts)
        rows, cols = wshape
        if rows % n or bshape != [rows]:
            raise ValueError('%s: cannot split %s into %d' % (ct2_prefix, wshape, n))
        r = rows // n
        for i, part in enumerate(parts):
            put('%s.%s.weight' % (hub_prefix, part), [r, cols], w[i * r * cols * 2:(i + 1) * r * cols * 2])
            bias = b[i * r * 2:(i + 1) * r * 2]
            if part == 'k_proj':
                if any(struct.unpack('<%de' % r, bias)):
                    raise ValueError('%s: key bias is not zero' % ct2_prefix)
                continue
            put('%s.%s.bias' % (hub_prefix, part), [r], bias)

    def linear(ct2_prefix, hub_prefix):
        copy(ct2_prefix + '/weight', hub_prefix + '.weight')
        copy(ct2_prefix + '/bias', hub_prefix + '.bias')

    def norm(ct2_prefix, hub_prefix):
        copy(ct2_prefix + '/gamma', hub_prefix + '.weight')
        copy(ct2_prefix + '/beta', hub_prefix + '.bias')

    def layers(side):
        n = 0
        while ('%s/layer_%d/ffn/linear_0/weight' % (side, n)) in ct2:
            n += 1
        return n

    enc = 'model.encoder'
    linear('encoder/conv1', enc + '.conv1')
    linear('encoder/conv2', enc + '.conv2')
    copy('encoder/position_encodings/encodings', enc + '.embed_positions.weight')
    for i in range(layers('encoder')):
        src_l, hub_l = 'encoder/layer_%d' % i, '%s.layers.%d' % (enc, i)
        norm(src_l + '/self_attention/layer_norm', hub_l + '.self_attn_layer_norm')
        split(src_l + '/self_attention/linear_0', hub_l + '.self_attn', ['q_proj', 'k_proj', 'v_proj'])
        linear(src_l + '/self_attention/linear_1', hub_l + '.self_attn.out_proj')
        norm(src_l + '/ffn/layer_norm', hub_l + '.final_layer_norm')
        linear(src_l + '/ffn/linear_0', hub_l + '.fc1')
        linear(src_l + '/ffn/linear_1', hub_l + '.fc2')
    norm('encoder/layer_norm', enc + '.layer_norm')

    dec = 'model.decoder'
    copy('decoder/embeddings/weight', dec + '.embed_tokens.weight')
    copy('decoder/position_encodings/encodings', dec + '.embed_positions.weight')
    for i in range(layers('decoder')):
        src_l, hub_l = 'decoder/layer_%d' % i, '%s.layers.%d' % (dec, i)
        norm(src_l + '/self_attention/layer_norm', hub_l + '.self_attn_layer_norm')
        split(src_l + '/self_attention/linear_0', hub_l + '.self_attn', ['q_proj', 'k_proj', 'v_proj'])
        linear(src_l + '/self_attention/linear_1', hub_l + '.self_attn.out_proj')
        norm(src_l + '/attention/layer_norm', hub_l + '.encoder_attn_layer_norm')
        linear(src_l + '/attention/linear_0', hub_l + '.encoder_attn.q_proj')
        split(src_l + '/attention/linear_1', hub_l + '.encoder_attn', ['k_proj', 'v_proj'])
        linear(src_l + '/attention/linear_2', hub_l + '.encoder_attn.out_proj')
        norm(src_l + '/ffn/layer_norm', hub_l + '.final_layer_norm')
        linear(src_l + '/ffn/linear_0', hub_l + '.fc1')
        linear(src_l + '/ffn/linear_1', hub_l + '.fc2')
    norm('decoder/layer_norm', dec + '.layer_norm')

    header = {'__metadata__': {'format': 'pt'}}
    offset = 0
    names = sorted(out)
    for name in names:
        shape, raw = out[name]
        header[name] = {'dtype': 'F16', 'shape': shape, 'data_offsets': [offset, offset + len(raw)]}
        offset += len(raw)
    blob = json.dumps(header, separators=(',', ':')).encode()
    blob += b' ' * (-len(blob) % 8)
    with open(dst + '.tmp', 'wb') as f:
        f.write(struct.pack('<Q', len(blob)))
        f.write(blob)
        for name in names:
            f.write(out[name][1])
    import os
    os.replace(dst + '.tmp', dst)
    print('ct2_to_hub: wrote %d tensors (%d bytes of data) to %s' % (len(names), offset, dst))


if __name__ == '__main__':
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    try:
        main(sys.argv[1], sys.argv[2])
    except (OSError, ValueError, KeyError, struct.error) as e:
        sys.exit('ct2_to_hub: %s' % e)
