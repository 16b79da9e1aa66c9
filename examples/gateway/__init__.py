"""A reference gateway that guards an OpenAI-style chat API with zarvo_guard (see README.md)."""
