import types


def get_logmel(audio, config):
    return types.SimpleNamespace(audio=audio, config=config)
